/*
 * Tests the admin token functions on files in a fresh mkdtemp directory per test, removed in
 * TearDown. Write puts content in place with ofstream and then chmods it, so each case's mode is
 * exact whatever the umask; Mode reads back the permission bits. Cases cover first creation and
 * reuse, refusal of bad files without altering them, a client's looser read, the choice of path,
 * and token comparison.
 */
#include "platform/svc/admin_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class AdminTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/admin_token_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(AdminTokenTest, TheFirstStartCreatesAPrivateRandomTokenThatLaterStartsReuse) {
  // Whatever the umask lets through, the file is the owner's only.
  const mode_t old_umask = umask(0);
  // Two missing directory levels check that creation makes parents.
  const std::string path = (dir_ / "var" / "sub" / "admin.token").string();
  std::string first, second, err;
  bool created = false;
  ASSERT_TRUE(kyv::LoadOrCreateAdminToken(path, &first, &created, &err)) << err;
  // The umask is put back only after the creating call, so a failed ASSERT leaves it at 0 for the
  // rest of the process.
  umask(old_umask);
  EXPECT_TRUE(created);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(first.size(), 64u);
  // Lowercase hexadecimal only, matching the hex digit table the token is built from.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, first + "\n");

  ASSERT_TRUE(kyv::LoadOrCreateAdminToken(path, &second, &created, &err)) << err;
  EXPECT_FALSE(created);
  EXPECT_EQ(second, first);
  // Another file gets another token.
  ASSERT_TRUE(kyv::LoadOrCreateAdminToken((dir_ / "other").string(), &second, &created, &err));
  EXPECT_NE(second, first);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "var" / "sub"), fs::directory_iterator()),
            1);
}

TEST_F(AdminTokenTest, AnExistingFileIsReadAsItIsOrRefusedWithoutRewritingIt) {
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
    std::string token;  // empty: refused
    const char* why;
  } cases[] = {
      {"operator's own token", "my-token\n", 0600, "my-token", ""},
      {"without a line end, read-only", "my-token", 0400, "my-token", ""},
      {"CRLF and more lines", "my-token\r\nsecond\n", 0600, "my-token", ""},
      {"readable by the group", "my-token\n", 0640, "", "group and others must have no access"},
      {"readable by others", "my-token\n", 0604, "", "0604"},
      {"writable by the group", "my-token\n", 0620, "", "chmod 600"},
      {"empty", "", 0600, "", "holds no token"},
      {"an empty first line", "\nmy-token\n", 0600, "", "holds no token"},
      {"far too large", std::string(10000, 'a'), 0600, "", "larger than a token file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("admin.token", c.content, c.mode);
    std::string token, err;
    // created starts true, so the check below sees the call reset it.
    bool created = true;
    const bool ok = kyv::LoadOrCreateAdminToken(path, &token, &created, &err);
    EXPECT_FALSE(created);
    EXPECT_EQ(ok, !c.token.empty()) << err;
    if (ok) {
      EXPECT_EQ(token, c.token);
    } else {
      EXPECT_NE(err.find(path), std::string::npos) << err;
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
      // Refusal messages name the path but must never carry the file's content.
      EXPECT_EQ(err.find("my-token"), std::string::npos) << err;
    }
    std::ifstream in(path);
    // Content and mode unchanged after each case show a refused file is never rewritten.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              c.content);
    EXPECT_EQ(Mode(path), c.mode);
    fs::remove(path);
  }
}

TEST_F(AdminTokenTest, UnreadableOrNotAFileIsRefused) {
  std::string token, err;
  bool created = false;
  // A directory where the file should be.
  fs::create_directories(dir_ / "admin.token");
  // lstat finds the directory, so no creation is attempted; open() succeeds on a directory and
  // fstat then reports it as not regular.
  EXPECT_FALSE(kyv::LoadOrCreateAdminToken((dir_ / "admin.token").string(), &token, &created, &err));
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  if (geteuid() != 0) {  // root reads whatever the mode says
    // With mode 0000, lstat succeeds but open() fails, so the message is the open failure.
    const std::string path = Write("locked", "my-token\n", 0000);
    EXPECT_FALSE(kyv::LoadOrCreateAdminToken(path, &token, &created, &err));
    EXPECT_NE(err.find("cannot read the admin token file " + path), std::string::npos) << err;
  }
  // A client reads a file that others may read too, but not a missing one.
  const std::string shared = Write("shared", "my-token\n", 0644);
  // owner_only false accepts mode 0644, which the host side refuses.
  ASSERT_TRUE(kyv::ReadAdminToken(shared, false, &token, &err)) << err;
  EXPECT_EQ(token, "my-token");
  EXPECT_FALSE(kyv::ReadAdminToken((dir_ / "missing").string(), false, &token, &err));
  // ReadAdminToken never creates a file; the message carries strerror(ENOENT).
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST(AdminTokenPathTest, BesideTheSqliteFileElseTheNamedFileElseTheDefault) {
  const struct {
    const char* datastore;
    const char* flag;
    const char* path;
  } cases[] = {
      {"sqlite:/var/lib/kyv/hearthd.db", "", "/var/lib/kyv/admin.token"},
      {"sqlite:var/hearthd.db", "", "var/admin.token"},
      {"sqlite:hearthd.db", "", "admin.token"},
      {"sqlite:/var/lib/kyv/hearthd.db", "/etc/kyv/token", "/etc/kyv/token"},
      {"postgresql://db.example/kyv", "", "var/admin.token"},
      {"memory", "", "var/admin.token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datastore);
    EXPECT_EQ(kyv::AdminTokenPath(c.datastore, c.flag), c.path);
  }
  // corvel-cli's default is where hearthd with its default datastore keeps the token.
  EXPECT_EQ(kyv::AdminTokenPath("sqlite:var/hearthd.db", ""), kyv::kDefaultAdminTokenPath);
}

TEST(AdminTokenMatchTest, OnlyTheSameBytesMatch) {
  const std::string token = "0123456789abcdef";
  EXPECT_TRUE(kyv::AdminTokenMatches(token, token));
  for (const std::string& other :
       std::initializer_list<std::string>{"0123456789abcdeF", "1123456789abcdef", "0123456789abcde",
                                          "0123456789abcdef0", "",
                                          std::string("0123456789abcdef\0", 17)}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(kyv::AdminTokenMatches(other, token));
  }
  // Two empty strings are equal in bytes but still do not match.
  EXPECT_FALSE(kyv::AdminTokenMatches("", ""));
}

}  // namespace
