/*
 * Tests the digest comparison, the Authorization header parser and the token-file loader. The
 * header cases run table-driven against a two-token TokenAuth, and each case is traced with its
 * header text. The file tests use a fixture that makes a fresh mkdtemp directory per test, writes
 * files into it with Write and removes it in TearDown.
 */
#include "tools/hearthd/http/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kyv::http {
namespace {

namespace bhttp = boost::beast::http;
using Verdict = TokenAuth::Verdict;

TEST(AuthTest, ConstantTimeEqualsComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("tok-123", "tok-123"));
  EXPECT_FALSE(ConstantTimeEquals("tok-123", "tok-124"));
  EXPECT_FALSE(ConstantTimeEquals("tok-123", "tok-12"));   // a prefix is not the token
  EXPECT_FALSE(ConstantTimeEquals("tok-12", "tok-123"));
  EXPECT_FALSE(ConstantTimeEquals("tok-123", ""));
  // Builds a 3-byte string with an embedded NUL; it would equal "a" only if some step stopped at
  // the NUL.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), "a"));  // no C-string cut
}

TEST(AuthTest, ChecksTheBearerHeader) {
  const TokenAuth auth({"first-token", "second-token"});
  struct Case {
    const char* header;  // nullptr: no Authorization field
    Verdict verdict;
  };
  // Cases run from no header, through a bad scheme or separator (kMissing), to well-formed headers
  // whose token is checked against the digests; "first-token second-token" is kWrong because
  // everything after the scheme, inner space included, is one token.
  const Case cases[] = {
      {nullptr, Verdict::kMissing},
      {"", Verdict::kMissing},
      {"Bearer", Verdict::kMissing},
      {"Bearer ", Verdict::kMissing},
      {"Basic Zmlyc3QtdG9rZW4=", Verdict::kMissing},
      {"Bearerfirst-token", Verdict::kMissing},
      {"Bearer first-token", Verdict::kAllowed},
      {"bearer   second-token  ", Verdict::kAllowed},  // scheme in any case, blanks around
      {"BEARER first-token", Verdict::kAllowed},
      {"Bearer first-toke", Verdict::kWrong},
      {"Bearer first-token2", Verdict::kWrong},
      {"Bearer first-token second-token", Verdict::kWrong},
      {"Bearer third-token", Verdict::kWrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    Request req(bhttp::verb::get, "/api/v1/clouds", 11);
    if (c.header) req.set(bhttp::field::authorization, c.header);
    EXPECT_EQ(auth.Check(req), c.verdict);
  }
}

TEST(AuthTest, WithoutTokensEverythingIsRefused) {
  // With no digests, the header parse still decides kMissing; only a non-empty token reaches the
  // digest loop, which then matches nothing.
  const TokenAuth auth({});
  Request req(bhttp::verb::get, "/api/v1/clouds", 11);
  EXPECT_EQ(auth.Check(req), Verdict::kMissing);
  // set replaces the earlier field value, so each Check sees a single Authorization header.
  req.set(bhttp::field::authorization, "Bearer ");
  EXPECT_EQ(auth.Check(req), Verdict::kMissing);
  req.set(bhttp::field::authorization, "Bearer anything");
  EXPECT_EQ(auth.Check(req), Verdict::kWrong);
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
    // dir_ then holds the created path.
    char tmpl[] = "/tmp/kyv_auth_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary ofstream flushes and closes at the end of the statement, before LoadFile reads
    // the file.
    std::ofstream(path) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(TokenFileTest, ReadsOneTokenPerLine) {
  std::vector<std::string> tokens;
  std::string error;
  // Mixes comment lines, surrounding blanks, CRLF endings and an empty line; only the two
  // uncommented tokens should come back, trimmed.
  ASSERT_TRUE(TokenAuth::LoadFile(
      Write("t", "# operators\n  tok-one  \r\n\n#tok-commented\ntok-two\r\n"), &tokens, &error))
      << error;
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-one", "tok-two"}));
}

TEST_F(TokenFileTest, RefusesFilesWithoutTokensOrNotRegular) {
  const std::string secret = "sekret-in-a-big-file";
  // 70 KiB of padding puts the file past the 64 KiB limit; the secret after it checks that the
  // error never echoes file content.
  const std::string big = Write("big", std::string(70 << 10, 'x') + "\n" + secret + "\n");
  // Covers an empty file, a file of only comments and blanks, a path that does not exist, a
  // directory, which is not a regular file, and the oversized file.
  const std::string cases[] = {Write("empty", ""), Write("comments", "# only\n\n  \n"),
                               dir_ + "/missing", dir_, big};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    std::vector<std::string> tokens;
    std::string error;
    EXPECT_FALSE(TokenAuth::LoadFile(path, &tokens, &error));
    // Every refusal must name the path, so the operator can tell which file was rejected.
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(error.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace kyv::http
