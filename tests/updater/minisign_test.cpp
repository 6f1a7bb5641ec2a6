// Minisign keys and signatures: our signatures against the minisign tool and
// the tool's signatures against our check, and every way a check must fail.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "update_fixtures.hpp"
#include "updater/minisign.hpp"

namespace vkcm::updater {
namespace {

using namespace std::string_literals;
using test::TempDir;
using test::TestKey;

// The s suffix builds the string with its full length. A plain literal converted to std::string
// would end at the \x00 byte, and the binary part would go untested.
const std::string kData = "release bytes \x00\x01\x02 and more"s;

// Parses the key, then the signature, then verifies, and passes on the error of the first step
// that fails. The refusal cases below rely on this: the error text shows which step turned the
// input away.
Result<void> check(const TestKey& key, const std::string& sig_text, const std::string& data) {
  auto pub = parse_public_key_base64(key.pubkey_base64());
  if (!pub) return fail(pub.error());
  auto sig = parse_signature_file(sig_text);
  if (!sig) return fail(sig.error());
  return verify_signature(*pub, *sig, data);
}

TEST(Minisign, AcceptsBothAlgorithms) {
  TestKey key;
  EXPECT_TRUE(check(key, key.sign(kData, true), kData).ok());
  EXPECT_TRUE(check(key, key.sign(kData, false), kData).ok());
  // The key file is 113 bytes: a 55-character comment line with its newline, then 42 raw bytes as
  // 56 base64 characters with theirs. Encoding it again gives 38 groups of four, so 152.
  EXPECT_EQ(key.pubkey_base64().size(), 152u);
}

TEST(Minisign, RefusesEveryForgery) {
  TestKey key, other;
  TestKey same_id = other;
  // Everything but the id stays that of `other`, so the id comparison passes and the refusal has
  // to come from the signature check itself.
  same_id.id = key.id;  // another key that claims this key's id
  std::string sig = key.sign(kData);
  std::string tampered = kData;
  // Flips the lowest bit of the fourth byte, turning "release" into "reldase"; the length stays
  // the same.
  tampered[3] ^= 1;

  // The trusted comment changed after signing.
  std::string comment_changed = sig;
  // The signature over the data does not cover this text, so the data still verifies and the
  // second signature has to catch the change.
  comment_changed.replace(comment_changed.find("timestamp"), 9, "tamestimp");

  // `error` is matched as a substring, so a message may continue with details such as a key id.
  // The "truncated signature line" case keeps the first line and 19 characters of the second, then
  // goes on at the trusted comment, so the file still has its four lines.
  struct Case {
    const char* what;
    std::string sig, data;
    const char* error;
  } cases[] = {
      {"tampered data", sig, tampered, "the signature does not match the downloaded file"},
      {"tampered data, legacy form", key.sign(kData, false), tampered,
       "the signature does not match the downloaded file"},
      {"other key", other.sign(kData), kData, "the signature was made with key "},
      {"other key with this key's id", same_id.sign(kData), kData, "the signature does not match the downloaded file"},
      {"trusted comment changed", comment_changed, kData, "the signature's trusted comment is not signed"},
      {"truncated", sig.substr(0, sig.size() / 2), kData, "the signature is not a minisign signature file"},
      {"truncated signature line", sig.substr(0, sig.find('\n') + 20) + sig.substr(sig.find("\ntrusted")), kData,
       "the signature line is malformed"},
      {"empty", "", kData, "the signature is not a minisign signature file"},
  };
  for (const auto& c : cases) {
    auto r = check(key, c.sig, c.data);
    // Ends the test on an accepted forgery, because error() below is meant for a failed result.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(Minisign, RefusesEmptyOrMalformedPublicKeys) {
  TestKey key;
  const std::string file = key.public_file();
  // The last two get further than the others: a key line that lost its newline and 9 characters,
  // and a well-formed line that decodes to 10 bytes starting with "Xd" instead of "Ed" and has no
  // key after the id.
  for (const std::string& bad : {std::string(), std::string("not base64!"), base64_encode("just one line\n"),
                                 base64_encode(file.substr(0, file.size() - 10)),
                                 base64_encode("untrusted comment: x\n" + base64_encode("Xd12345678") + "\n")}) {
    EXPECT_FALSE(parse_public_key_base64(bad).ok()) << bad;
  }
}

// Our key files and signatures are what the minisign tool reads, and the
// tool's are what we read.
TEST(Minisign, AgreesWithTheMinisignTool) {
  TempDir dir;
  test::write_file(dir / "data", kData);

  TestKey key;
  test::write_file(dir / "ours.pub", key.public_file());
  for (bool prehashed : {true, false}) {
    test::write_file(dir / "data.minisig", key.sign(kData, prehashed));
    int code = -1;
    test::run_program({"/usr/bin/minisign", "-V", "-q", "-p", (dir / "ours.pub").string(), "-m",
                       (dir / "data").string(), "-x", (dir / "data.minisig").string()},
                      &code);
    // The exit status is the tool's verdict. If the tool is not installed, run_program reports 127
    // and the test fails here.
    EXPECT_EQ(code, 0) << "prehashed " << prehashed;
  }

  int code = -1;
  // -W makes a key without a password, so that neither this call nor the signing below waits for
  // input.
  test::run_program({"/usr/bin/minisign", "-G", "-W", "-f", "-p", (dir / "tool.pub").string(), "-s",
                     (dir / "tool.key").string()},
                    &code);
  ASSERT_EQ(code, 0);
  // The tool writes the two-line text file; the parser takes the base64 of that whole text, as
  // pubkey_base64() builds it.
  auto pub = parse_public_key_base64(base64_encode(test::read_file(dir / "tool.pub")));
  ASSERT_TRUE(pub.ok()) << pub.error();
  for (bool legacy : {false, true}) {
    std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", (dir / "tool.key").string(), "-m",
                                  (dir / "data").string(), "-x", (dir / "tool.minisig").string(), "-t", "made by the tool"};
    if (legacy) argv.push_back("-l");
    test::run_program(argv, &code);
    ASSERT_EQ(code, 0);
    auto sig = parse_signature_file(test::read_file(dir / "tool.minisig"));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "made by the tool");
    EXPECT_TRUE(verify_signature(*pub, *sig, kData).ok());
    // One added byte must be refused, which shows that the acceptance above depends on the data.
    EXPECT_FALSE(verify_signature(*pub, *sig, kData + "x").ok());
  }
}

}  // namespace
}  // namespace vkcm::updater
