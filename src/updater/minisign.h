// updater/minisign.h — checks minisign signatures (prehashed "ED" and legacy "Ed") with libsodium; any
// thread.
//
// A minisign public key is "Ed" + an 8-byte key id + a 32-byte Ed25519 key. A signature file has
// four lines: an untrusted comment, the signature ("Ed" or "ED" + key id + 64-byte signature),
// "trusted comment: …", and a global signature over the signature bytes followed by the trusted
// comment. "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velgrove::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};

  // Accepts the Base64 of a whole public-key file (comment line and key line), the form the
  // program is configured with, or the bare key line.
  static Result<MinisignKey> parse(std::string_view text);
  // The key id as minisign prints it (hexadecimal, most significant byte first).
  std::string key_id_text() const;
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // Accepts the text of a signature file or its Base64 (the form release manifests carry).
  static Result<MinisignSignature> parse(std::string_view text);
};

// Everything a signature says that needs no file: the key id and the trusted comment's global
// signature. On success answers the trusted comment.
Result<std::string> verify_minisign_comment(const MinisignSignature& sig, const MinisignKey& key);

// Checks the key id, the trusted comment's global signature and then the signature of the data.
// The prehashed form reads the file in pieces; the legacy form reads it through a read-only
// mapping. `fd` is read from offset 0 to its end, so the caller's file position is untouched; it
// must be a file no one else can change. On success answers the trusted comment.
Result<std::string> verify_minisign_fd(int fd, const MinisignSignature& sig, const MinisignKey& key);
Result<std::string> verify_minisign(std::string_view data, const MinisignSignature& sig,
                                    const MinisignKey& key);

// The value of the "version:" field of a trusted comment ("timestamp:… file:… version:2.1.0",
// fields separated by tabs or spaces); empty when the comment carries none.
std::string trusted_comment_version(std::string_view trusted_comment);

// An error unless the trusted comment's "version:" field names exactly `version`; a comment
// without the field is refused too.
Status<> check_signed_version(std::string_view trusted_comment, std::string_view version);

}  // namespace velgrove::updater
