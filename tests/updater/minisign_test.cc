#include "updater/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "release_fixture.h"

namespace velgrove::updater {
namespace {

using namespace testing;

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    s_key = new KeyPair(make_key(s_dir->path(), "release"));
    s_other = new KeyPair(make_key(s_dir->path(), "other"));
    s_file = s_dir->path() / "velgrove_2.1.0_amd64.deb";
    write_file(s_file, payload());
  }
  static void TearDownTestSuite() {
    delete s_other;
    delete s_key;
    delete s_dir;
  }

  static MinisignKey key(const KeyPair& pair) {
    auto k = MinisignKey::parse(pair.config());
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().detail);
    return k.value();
  }
  static MinisignSignature signature(const std::string& text) {
    auto s = MinisignSignature::parse(text);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().detail);
    return s.value();
  }
  static Result<std::string> verify_file(const fs::path& file, const std::string& sig_text,
                                         const KeyPair& pair) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = verify_minisign_fd(fd, signature(sig_text), key(pair));
    ::close(fd);
    return result;
  }

  static inline TempDir* s_dir = nullptr;
  static inline KeyPair* s_key = nullptr;
  static inline KeyPair* s_other = nullptr;
  static inline fs::path s_file;
};

constexpr const char* kComment = "timestamp:1796000000\tfile:velgrove_2.1.0_amd64.deb\tversion:2.1.0";

TEST_F(Minisign, ConfiguredKeyIsTheBase64OfThePublicKeyFile) {
  std::string config = s_key->config();
  MinisignKey k = key(*s_key);
  // 152 characters, as the README says, for a key id of 16 hex digits; minisign writes the id without
  // leading zeros, so one key in 256 or so has a shorter file and a shorter text.
  EXPECT_EQ(config.size(), (s_key->pub_file.size() + 2) / 3 * 4);
  if (k.key_id_text().size() == 16) {
    EXPECT_EQ(config.size(), 152u);
  }
  // minisign names the key id in the file's comment line.
  EXPECT_NE(s_key->pub_file.find("minisign public key " + k.key_id_text() + "\n"), std::string::npos)
      << s_key->pub_file;
  // The bare key line reads the same.
  std::string line = s_key->pub_file.substr(s_key->pub_file.find('\n') + 1);
  auto bare = MinisignKey::parse(line);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value().public_key, k.public_key);
}

TEST_F(Minisign, VerifiesBothFormsAsFileTextOrBase64) {
  for (bool legacy : {false, true}) {
    std::string text = sign(*s_key, s_file, kComment, legacy);
    EXPECT_EQ(signature(text).prehashed, !legacy);
    for (const std::string& form : {text, base64(text)}) {
      auto from_fd = verify_file(s_file, form, *s_key);
      ASSERT_TRUE(from_fd.ok()) << "legacy=" << legacy << ": " << from_fd.error().detail;
      EXPECT_EQ(from_fd.value(), kComment);
      auto from_memory = verify_minisign(read_file(s_file), signature(form), key(*s_key));
      EXPECT_TRUE(from_memory.ok()) << "legacy=" << legacy;
    }
  }
}

TEST_F(Minisign, RejectsAnyChangedByte) {
  std::string original = read_file(s_file);
  for (bool legacy : {false, true}) {
    std::string sig = sign(*s_key, s_file, kComment, legacy);
    for (size_t at : {size_t{0}, original.size() / 2, original.size() - 1}) {
      std::string tampered = original;
      tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
      fs::path file = s_dir->path() / "tampered.deb";
      write_file(file, tampered);
      auto result = verify_file(file, sig, *s_key);
      ASSERT_FALSE(result.ok()) << "legacy=" << legacy << " byte " << at;
      EXPECT_EQ(result.error().detail, "the update's signature does not match its contents");
    }
    // One byte more or less changes the signed data too.
    fs::path longer = s_dir->path() / "longer.deb";
    write_file(longer, original + "x");
    EXPECT_FALSE(verify_file(longer, sig, *s_key).ok());
  }
}

TEST_F(Minisign, RejectsAnotherKeyEvenUnderTheSameKeyId) {
  std::string sig = sign(*s_key, s_file, kComment, false);
  auto wrong = verify_file(s_file, sig, *s_other);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().detail.find("not with the update key " + key(*s_other).key_id_text()),
            std::string::npos)
      << wrong.error().detail;
  // A key that claims the signer's id but holds another public key must not pass either.
  MinisignKey impostor = key(*s_other);
  impostor.key_id = key(*s_key).key_id;
  EXPECT_FALSE(verify_minisign(read_file(s_file), signature(sig), impostor).ok());
}

TEST_F(Minisign, RejectsAChangedTrustedComment) {
  for (bool legacy : {false, true}) {
    std::string sig = sign(*s_key, s_file, kComment, legacy);
    std::string forged = sig;
    forged.replace(forged.find("version:2.1.0"), 13, "version:9.9.9");
    auto result = verify_file(s_file, forged, *s_key);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().detail, "the trusted comment of the update signature does not verify");
  }
}

TEST_F(Minisign, RejectsMalformedKeysAndSignatures) {
  std::string sig = sign(*s_key, s_file, kComment, false);
  std::string lines[4];
  std::istringstream in(sig);
  for (auto& l : lines) std::getline(in, l);
  for (const std::string& text : {std::string(), std::string("not base64!"), base64("untrusted comment: x\n"),
                                  base64(s_key->pub_file + "extra line\n"), base64(std::string(42, 'E'))}) {
    EXPECT_FALSE(MinisignKey::parse(text).ok()) << text;
  }
  for (const std::string& text :
       {std::string(), std::string("garbage"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
        lines[0] + "\n" + lines[1] + "\n" + "comment: x\n" + lines[3] + "\n",
        lines[0] + "\n" + lines[1].substr(4) + "\n" + lines[2] + "\n" + lines[3] + "\n",
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n"}) {
    EXPECT_FALSE(MinisignSignature::parse(text).ok()) << text;
  }
}

TEST(TrustedComment, VersionField) {
  struct Case {
    const char* comment;
    const char* version;
  };
  for (auto [comment, version] : std::initializer_list<Case>{
           {"timestamp:1\tfile:a.deb\tversion:2.1.0", "2.1.0"},
           {"version:2.1.0 file:a.deb", "2.1.0"},
           {"timestamp:1\tfile:a.deb", ""},
           {"timestamp:1\tfile:version:2.1.0", ""},
       }) {
    EXPECT_EQ(trusted_comment_version(comment), version) << comment;
  }
}

}  // namespace
}  // namespace velgrove::updater
