// The web console's static files: served without a token, with their types and the console's
// security headers, revalidated by ETag, and nothing outside the console's directory reachable.
#include "tools/hearthd/http/console_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tools/hearthd/http/http_api.h"
#include "tools/hearthd/http/http_test_util.h"

namespace kyv::http {
namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

// The API is given this token so that it has one configured; the console requests send none, and
// the API request must fail without it.
constexpr char kToken[] = "tok-Console-7310";
// The content of a file outside the console directory; no response body may contain it.
constexpr char kSecret[] = "secret-outside-the-console";

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// ROOT/console holds the console; ROOT/secret.txt must never be served.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kyv-console-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `templ` holds the unique directory's path
    // afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    dir_ = root_ / "console";
    // The sub-directory exists so that a nested file is present; the loader reads the directory
    // flat and must leave deep.js out.
    fs::create_directories(dir_ / "sub");
    Write(dir_ / "index.html", "<!doctype html><title>console</title>");
    Write(dir_ / "app.js", "export const x = 1;\n");
    Write(dir_ / "style.css", "body { margin: 0; }\n");
    // Each of these entries breaks one loading rule: an unknown extension, a hidden name, a nested
    // file, and a link out of the directory.
    Write(dir_ / "notes.unknown", "not a known type");
    Write(dir_ / ".hidden.js", "hidden");
    Write(dir_ / "sub" / "deep.js", "deep-file-body");
    Write(root_ / "secret.txt", kSecret);
    // link.txt has a known type (.txt) and points at the secret outside the console, so only the
    // loader's symlink_status check keeps it out.
    fs::create_symlink(root_ / "secret.txt", dir_ / "link.txt");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<HttpApi> Start(const std::string& console_dir) {
    HttpApiOptions options;
    options.tokens = {kToken};
    options.console_dir = console_dir;
    auto api = std::make_unique<HttpApi>(io_, HttpApiHost{}, std::move(options));
    std::string error;
    // ASSERT_* cannot be used in a function that returns a value, so a failed start is reported
    // with EXPECT and the object is still returned.
    EXPECT_TRUE(api->Start(&error)) << error;
    return api;
  }

  std::optional<Response> Get(uint16_t port, const std::string& target,
                              const std::string& headers = "", const std::string& method = "GET") {
    testing::TestClient client(io_, port);
    return client.Call(method, target, headers);
  }

  boost::asio::io_context io_;
  fs::path root_, dir_;
};

void ExpectConsoleHeaders(const Response& rsp) {
  // The policy is checked by parts: it must contain default-src and frame-ancestors, and must not
  // allow inline code.
  const std::string csp(rsp["Content-Security-Policy"]);
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_EQ(rsp["X-Content-Type-Options"], "nosniff");
}

TEST_F(ConsoleTest, ServesKnownFilesWithTheirTypesWithoutAToken) {
  auto api = Start(dir_.string());
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>console</title>"},
      {"/console/index.html", "text/html; charset=utf-8", "<!doctype html><title>console</title>"},
      {"/console/app.js", "text/javascript; charset=utf-8", "export const x = 1;\n"},
      {"/console/style.css", "text/css; charset=utf-8", "body { margin: 0; }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto rsp = Get(api->port(), c.target);
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(rsp->result_int(), 200);
    EXPECT_EQ((*rsp)[bhttp::field::content_type], c.type);
    EXPECT_EQ(rsp->body(), c.body);
    EXPECT_EQ((*rsp)[bhttp::field::cache_control], "no-cache");
    EXPECT_FALSE((*rsp)[bhttp::field::etag].empty());
    ExpectConsoleHeaders(*rsp);
  }
  // HEAD answers the same head without the body (read raw: the test client's parser would
  // wait for the body that Content-Length announces).
  testing::TestClient raw(io_, api->port());
  ASSERT_TRUE(raw.Connect());
  ASSERT_TRUE(raw.SendRaw("HEAD /console/app.js HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string head = raw.ReadUntil("");
  // rfind at position 0 checks that the head starts with the status line.
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Security-Policy:"), std::string::npos) << head;
  EXPECT_EQ(head.find("export const"), std::string::npos) << head;
  // The API itself still needs the token.
  auto api_rsp = Get(api->port(), "/api/v1/openapi.json");
  ASSERT_TRUE(api_rsp.has_value());
  // The console needs no token, but the API routes beside it still answer 401 without one.
  EXPECT_EQ(api_rsp->result_int(), 401);
}

TEST_F(ConsoleTest, RevalidatesByEntityTag) {
  auto api = Start(dir_.string());
  auto first = Get(api->port(), "/console/app.js");
  ASSERT_TRUE(first.has_value());
  const std::string etag((*first)[bhttp::field::etag]);
  auto other = Get(api->port(), "/console/style.css");
  ASSERT_TRUE(other.has_value());
  // Different bodies must give different tags, or a revalidation could match the wrong file.
  EXPECT_NE((*other)[bhttp::field::etag], etag);

  // Four If-None-Match forms must each give 304: the exact tag, the tag inside a list, the weak
  // form, and "*".
  for (const std::string& inm : {etag, "\"x\", " + etag, "W/" + etag, std::string("*")}) {
    SCOPED_TRACE(inm);
    auto rsp = Get(api->port(), "/console/app.js", "If-None-Match: " + inm + "\r\n");
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(rsp->result_int(), 304);
    EXPECT_TRUE(rsp->body().empty());
    EXPECT_EQ((*rsp)[bhttp::field::etag], etag);
    ExpectConsoleHeaders(*rsp);
  }
  // A tag that matches nothing gets the full body again.
  auto changed = Get(api->port(), "/console/app.js", "If-None-Match: \"stale\"\r\n");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->result_int(), 200);
  EXPECT_EQ(changed->body(), "export const x = 1;\n");
}

TEST_F(ConsoleTest, NothingOutsideTheConsoleNorOfUnknownTypeIsServed) {
  auto api = Start(dir_.string());
  // Encoded dot segments and slashes, a link, a nested file, a hidden name, an unknown type, an
  // empty name and an embedded NUL. Any 4xx is accepted, since either the router or the file
  // lookup may reject the target.
  const char* targets[] = {
      "/console/../secret.txt",      "/console/..%2Fsecret.txt", "/console/%2e%2e%2fsecret.txt",
      "/console/%2e%2e/secret.txt",  "/console/..",              "/console/link.txt",
      "/console/sub/deep.js",        "/console/sub%2Fdeep.js",   "/console/.hidden.js",
      "/console/notes.unknown",      "/console/",                "/secret.txt",
      "/console/app.js%00.html",     "/console/missing.js",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto rsp = Get(api->port(), target);
    ASSERT_TRUE(rsp.has_value());
    EXPECT_GE(rsp->result_int(), 400);
    EXPECT_LT(rsp->result_int(), 500);
    EXPECT_EQ(rsp->body().find(kSecret), std::string::npos);
    EXPECT_EQ(rsp->body().find("deep-file-body"), std::string::npos);
  }
}

TEST_F(ConsoleTest, WithoutAConsoleTheRootSaysSo) {
  // Both an empty directory and one that does not exist must leave the host without a console.
  for (const std::string& dir : {std::string(), (root_ / "absent").string()}) {
    SCOPED_TRACE(dir);
    auto api = Start(dir);
    auto rsp = Get(api->port(), "/");
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(rsp->result_int(), 404);
    EXPECT_EQ((*rsp)[bhttp::field::content_type], "application/problem+json");
    EXPECT_NE(rsp->body().find("no web console"), std::string::npos) << rsp->body();
    ExpectConsoleHeaders(*rsp);
  }
}

TEST(ConsoleContentTypeTest, KnownTypesOnly) {
  EXPECT_EQ(ConsoleContentType("a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ConsoleContentType("a.svg"), "image/svg+xml");
  // "a" has no dot, ".js" has its dot first, "a.js.bak" ends in an unknown extension, "a.JSON"
  // differs by case, and ".map" is not in the table.
  for (const char* name : {"a", ".js", "a.sh", "a.js.bak", "a.JSON", "a.map"}) {
    EXPECT_EQ(ConsoleContentType(name), "") << name;
  }
}

}  // namespace
}  // namespace kyv::http
