/*
 * Loads the web console's files from one directory into memory once, at construction, and serves
 * them from that map on GET "/" and "/console/{file}". The constructor filters directory entries
 * by kind, type, name, count and size, and stores each body with its content type and a
 * digest-based ETag. Serve looks a name up only in that map, so a request never touches the disk.
 * Every response carries the console's security headers, an If-None-Match naming the stored tag
 * gets 304 without a body, and a miss gets a 404 whose text tells a host without a console from an
 * unknown file.
 */
#include "tools/hearthd/http/console_routes.h"

#include <glog/logging.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "tools/hearthd/http/problem.h"

namespace kyv::http {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// The console needs nothing from elsewhere: scripts, styles and API calls come from this host,
// and no page may be framed.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Bounds on what is loaded, so that a wrong --console_dir cannot fill the memory.
constexpr uintmax_t kMaxFileBytes = 4u << 20;
// With kMaxFileBytes (4 << 20, that is 4 MiB) this caps the held bodies at 256 × 4 MiB = 1 GiB.
constexpr size_t kMaxFiles = 256;

void AddConsoleHeaders(Response* rsp) {
  rsp->set("Content-Security-Policy", kContentSecurityPolicy);
  rsp->set("X-Content-Type-Options", "nosniff");
  rsp->set("Referrer-Policy", "no-referrer");
  rsp->set("Cross-Origin-Opener-Policy", "same-origin");
}

std::string Digest(const std::string& body) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md;
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md.data());
  std::string out = "\"";
  char hex[3];
  // Only the first 16 of the 32 digest bytes are kept, as 32 hex digits, so a tag is 34 characters
  // counting its quotes.
  for (size_t i = 0; i < 16; ++i) {  // 128 bits tell versions apart well enough
    std::snprintf(hex, sizeof(hex), "%02x", md[i]);
    out += hex;
  }
  return out + "\"";
}

// Whether an If-None-Match value (a list of tags, possibly weak, or "*") names `etag`.
bool MatchesTag(std::string_view header, const std::string& etag) {
  // Each comma-separated item is trimmed of spaces and stripped of a "W/" prefix, so a weak tag
  // matches a strong one of the same value. For example, `"x", W/"ab"` yields `"x"` and then
  // `"ab"`, and each is compared with etag, quotes included on both sides.
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view tag = header.substr(start, end - start);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    start = end + 1;
  }
  return false;
}

bool ReadFile(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Only a stream error fails the read; an empty file succeeds with an empty body.
  return !in.bad();
}

}  // namespace

std::string ConsoleContentType(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const size_t dot = name.rfind('.');
  // A name without a dot, or with its only dot at the start such as ".js", has no extension. rfind
  // takes the last dot, so "a.js.bak" looks up ".bak" and gets "". The lookup is case-sensitive,
  // so ".JSON" is unknown.
  if (dot == std::string::npos || dot == 0) return "";
  auto it = kTypes.find(name.substr(dot));
  return it == kTypes.end() ? "" : it->second;
}

std::string DefaultConsoleDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // For example, a binary at /opt/k/bin/hearthd gives /opt/k/share/kyv/console.
  const fs::path dir = exe.parent_path().parent_path() / "share" / "kyv" / "console";
  return fs::is_directory(dir, ec) ? dir.string() : "";
}

ConsoleRoutes::ConsoleRoutes(const std::string& dir) : dir_(dir) {
  // With no directory, loaded_ stays false and files_ stays empty, so every lookup misses with the
  // "no web console" text.
  if (dir_.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    LOG(WARNING) << "http: console directory " << dir_ << " cannot be read: " << ec.message();
    return;
  }
  // This is set as soon as the directory opens, even if no file in it qualifies, so a later 404
  // names the missing file instead of saying there is no console.
  loaded_ = true;
  // increment(ec) is used instead of ++ so that a listing error ends the loop, and is logged after
  // it, instead of throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const std::string type = ConsoleContentType(name);
    // symlink_status: a link could lead out of the directory.
    const bool regular = fs::is_regular_file(it->symlink_status(ec));
    // Names starting with '.' are skipped even when their extension is known, as are
    // sub-directories and links.
    if (!regular || type.empty() || name.front() == '.') {
      LOG(INFO) << "http: console: skipping " << path.string();
      continue;
    }
    // Skipped entries never enter files_, so only stored files count toward kMaxFiles.
    if (files_.size() >= kMaxFiles || fs::file_size(path, ec) > kMaxFileBytes) {
      LOG(WARNING) << "http: console: skipping " << path.string() << " (too many or too big)";
      continue;
    }
    ConsoleFile file;
    if (!ReadFile(path, &file.body)) {
      LOG(WARNING) << "http: console: cannot read " << path.string();
      continue;
    }
    file.content_type = type;
    // The tag is computed once here; Serve only compares against it.
    file.etag = Digest(file.body);
    files_.emplace(name, std::move(file));
  }
  if (ec) LOG(WARNING) << "http: console: listing " << dir_ << " stopped: " << ec.message();
  LOG(INFO) << "http: console: " << files_.size() << " files from " << dir_;
}

void ConsoleRoutes::Register(Router* router) {
  router->Add(bhttp::verb::get, "/",
              [this](const ExchangePtr& ex) { Serve(ex, "index.html"); });
  router->Add(bhttp::verb::get, "/console/{file}",
              [this](const ExchangePtr& ex) { Serve(ex, ex->param("file")); });
}

void ConsoleRoutes::Serve(const ExchangePtr& ex, const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) {
    Problem problem;
    problem.status = 404;
    // loaded_ chooses the message: the host has no console at all, or the console lacks this name.
    problem.detail = !loaded_ ? "this host has no web console installed (start it with "
                                "--console_dir=DIR, or install share/kyv/console beside it)"
                              : "the console has no file '" + name + "'";
    Response rsp = ProblemResponse(problem, ex->path());
    // Problem responses get the console headers too, so a 404 page is held to the same policy as
    // the files.
    AddConsoleHeaders(&rsp);
    return ex->Respond(std::move(rsp));
  }
  const ConsoleFile& file = it->second;
  const auto inm = ex->request().find(bhttp::field::if_none_match);
  const bool not_modified =
      inm != ex->request().end() && MatchesTag(std::string_view(inm->value().data(), inm->value().size()), file.etag);
  // 11 is Beast's encoding of HTTP/1.1.
  Response rsp(not_modified ? bhttp::status::not_modified : bhttp::status::ok, 11);
  rsp.set(bhttp::field::etag, file.etag);
  // Revalidated on each load (cheap with the tag), so that an upgraded host is seen at once.
  rsp.set(bhttp::field::cache_control, "no-cache");
  AddConsoleHeaders(&rsp);
  // A 304 keeps the ETag, Cache-Control and security headers but has no Content-Type or body.
  if (!not_modified) {
    rsp.set(bhttp::field::content_type, file.content_type);
    rsp.body() = file.body;
  }
  ex->Respond(std::move(rsp));
}

}  // namespace kyv::http
