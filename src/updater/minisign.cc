// updater/minisign.cc — minisign key and signature parsing and verification.
#include "updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace velgrove::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

Error parse_error(std::string detail) { return Error{Error::Code::Parse, std::move(detail)}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  text = trim(text);
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Result<MinisignKey> parse_key_line(std::string_view line) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return parse_error("the update public key is not a minisign Ed25519 public key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign stores the id little-endian and prints it as a number.
  std::uint64_t n = 0;
  for (size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  return fmt::format("{:X}", n);
}

Error verify_error(std::string detail) { return Error{Error::Code::Invalid, std::move(detail)}; }

Result<std::string> check_global(const MinisignSignature& sig, const MinisignKey& key) {
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    return verify_error("the trusted comment of the update signature does not verify");
  return sig.trusted_comment;
}

Status<> check_key_id(const MinisignSignature& sig, const MinisignKey& key) {
  if (sig.key_id != key.key_id)
    return verify_error(fmt::format("the update was signed with key {}, not with the update key {}",
                                    hex_id(sig.key_id), key.key_id_text()));
  return Unit{};
}

Result<std::string> check_data(const std::uint8_t* data, size_t size, const MinisignSignature& sig,
                               const MinisignKey& key) {
  if (auto ok = check_key_id(sig, key); !ok) return ok.error();
  if (crypto_sign_verify_detached(sig.signature.data(), data, size, key.public_key.data()) != 0)
    return verify_error("the update's signature does not match its contents");
  return check_global(sig, key);
}

Error read_error() {
  return Error{Error::Code::Io, fmt::format("reading the downloaded update failed: {}", std::strerror(errno))};
}

// The legacy form signs the file itself, which Ed25519 cannot take in pieces: the file is read
// through a read-only mapping, so it is paged in from the file instead of copied into memory.
Result<std::string> verify_legacy_fd(int fd, const MinisignSignature& sig, const MinisignKey& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_error();
  if (st.st_size == 0) return check_data(nullptr, 0, sig, key);
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return read_error();
  ::madvise(map, size, MADV_SEQUENTIAL);
  auto result = check_data(static_cast<const std::uint8_t*>(map), size, sig, key);
  ::munmap(map, size);
  return result;
}

}  // namespace

Result<MinisignKey> MinisignKey::parse(std::string_view text) {
  if (sodium_init() < 0) return Error{Error::Code::Unavailable, "libsodium could not be initialised"};
  text = trim(text);
  auto decoded = base64_decode(text);
  if (decoded && decoded->size() == 42) return parse_key_line(text);
  if (!decoded) return parse_error("the update public key is not Base64");
  std::string file(decoded->begin(), decoded->end());
  auto lines = lines_of(file);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
    return parse_error("the update public key is not a minisign public-key file");
  return parse_key_line(lines[1]);
}

std::string MinisignKey::key_id_text() const { return hex_id(key_id); }

Result<MinisignSignature> MinisignSignature::parse(std::string_view text) {
  if (sodium_init() < 0) return Error{Error::Code::Unavailable, "libsodium could not be initialised"};
  std::string file;
  if (starts_with(trim(text), kUntrusted)) {
    file = std::string(trim(text));
  } else {
    auto decoded = base64_decode(text);
    if (!decoded) return parse_error("the update signature is neither a minisign signature nor its Base64");
    file.assign(decoded->begin(), decoded->end());
  }
  auto lines = lines_of(file);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return parse_error("the update signature is not a minisign signature file");
  MinisignSignature sig;
  auto main = base64_decode(lines[1]);
  if (!main || main->size() != 74 || (*main)[0] != 'E' || ((*main)[1] != 'd' && (*main)[1] != 'D'))
    return parse_error("the update signature has an unknown algorithm or length");
  sig.prehashed = (*main)[1] == 'D';
  std::memcpy(sig.key_id.data(), main->data() + 2, 8);
  std::memcpy(sig.signature.data(), main->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return parse_error("the update signature's global signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<std::string> verify_minisign(std::string_view data, const MinisignSignature& sig,
                                    const MinisignKey& key) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  if (!sig.prehashed) return check_data(bytes, data.size(), sig, key);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return check_data(hash.data(), hash.size(), sig, key);
}

Result<std::string> verify_minisign_comment(const MinisignSignature& sig, const MinisignKey& key) {
  if (auto ok = check_key_id(sig, key); !ok) return ok.error();
  return check_global(sig, key);
}

Result<std::string> verify_minisign_fd(int fd, const MinisignSignature& sig, const MinisignKey& key) {
  // What needs no file comes first: a signature of another key is refused before a byte is read.
  if (auto comment = verify_minisign_comment(sig, key); !comment) return comment.error();
  if (!sig.prehashed) return verify_legacy_fd(fd, sig, key);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buf(1 << 16);
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error();
    if (n == 0) break;
    offset += n;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_data(hash.data(), hash.size(), sig, key);
}

Status<> check_signed_version(std::string_view trusted_comment, std::string_view version) {
  std::string signed_version = trusted_comment_version(trusted_comment);
  if (signed_version.empty())
    return Error{Error::Code::Invalid, "the update package's signature names no version"};
  if (signed_version != version)
    return Error{Error::Code::Invalid,
                 fmt::format("the update package is signed as version {}, not {}", signed_version, version)};
  return Unit{};
}

std::string trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  size_t i = 0;
  while (i < comment.size()) {
    size_t end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(i, end - i);
    if (starts_with(field, kField)) return std::string(field.substr(kField.size()));
    i = end + 1;
  }
  return {};
}

}  // namespace velgrove::updater
