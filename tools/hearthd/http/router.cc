/*
 * Matches request paths against templates split into segments, and percent-decodes what the
 * parameters carry. Add groups handlers by exact template text, so one Route holds every method of
 * that template. Find splits the path the same way and walks the routes in the order their
 * templates were first added, taking the first one whose segment count and literals fit. Dispatch
 * turns the resulting Match into a handler call or a problem answer. ParseQuery is separate:
 * handlers call it with the parameter names their route accepts.
 */
#include "tools/hearthd/http/router.h"

#include <algorithm>

#include "platform/svc/tcp/peer_text.h"
#include "tools/hearthd/http/json.h"
#include "tools/hearthd/http/problem.h"

namespace kyv::http {

namespace http = boost::beast::http;

namespace {

// Drops one leading '/' and splits the rest on every '/', keeping empty segments: "/a/b/" gives
// {"a","b",""}, and both "/" and "" give {""}. A trailing slash therefore adds a segment, so such
// a path never matches the template without one.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(i, end - i));
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return out;
}

// Needs at least one character between the braces; "{}" is compared as a literal.
bool IsParam(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Two characters must follow each '%': for "a%2", i + 2 reaches the end and decoding fails.
    // Decoded bytes are appended as they are, so the output may hold NUL, '/' or non-UTF-8 bytes,
    // and callers check for those.
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseQuery(std::string_view target, const std::vector<std::string>& known,
                std::map<std::string, std::string>* out, std::string* error) {
  out->clear();
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return true;
  std::string query(target.substr(q + 1));
  // '+' becomes a space before percent-decoding, so only a literal '+' is read as a space; "%2B"
  // still decodes to '+'.
  for (char& c : query) {
    if (c == '+') c = ' ';
  }
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    start = end + 1;
    // Empty parts, from "&&" or a trailing '&', are skipped rather than read as a parameter with
    // an empty name.
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string name, value;
    // With no '=' in the part, eq is npos: the whole part is the name and the value stays empty.
    if (!PercentDecode(part.substr(0, eq), &name) ||
        (eq != std::string::npos && !PercentDecode(part.substr(eq + 1), &value))) {
      *error = "the query has a malformed percent-encoding";
      return false;
    }
    if (!IsUtf8(name) || !IsUtf8(value)) {
      *error = "the query is not UTF-8";
      return false;
    }
    // The name is checked only after decoding, so an encoded spelling of a known name is accepted.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string names;
      for (const std::string& k : known) names += (names.empty() ? "" : ", ") + k;
      *error = "unknown query parameter '" + PeerText(name, 64) + "'" +
               (names.empty() ? "; this route takes none" : "; this route takes " + names);
      return false;
    }
    // emplace keeps the first value, so a repeated name fails instead of overwriting it.
    if (!out->emplace(name, value).second) {
      *error = "query parameter '" + name + "' is given twice";
      return false;
    }
  }
  return true;
}

void Router::Add(http::verb method, const std::string& pattern, Handler handler) {
  for (Route& r : routes_) {
    // An existing template takes the new method and keeps its place in routes_; the same method
    // replaces its earlier handler.
    if (r.pattern == pattern) {
      r.handlers[method] = std::move(handler);
      return;
    }
  }
  Route r;
  r.segments = Split(pattern);
  r.pattern = pattern;
  r.handlers[method] = std::move(handler);
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(http::verb method, const std::string& path) const {
  Match m;
  const std::vector<std::string> got = Split(path);
  for (const Route& r : routes_) {
    // Counts must agree before any segment is compared, so a parameter never spans several
    // segments.
    if (r.segments.size() != got.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t i = 0; i < got.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      // Literal segments are compared raw (not decoded) and case-sensitively.
      if (!IsParam(want)) {
        ok = want == got[i];
        continue;
      }
      std::string value;
      // An empty segment only rules out this route; later routes are still tried.
      if (got[i].empty()) {
        ok = false;
      } else if (!PercentDecode(got[i], &value) || value.find('\0') != std::string::npos ||
                 value.find('/') != std::string::npos) {
        // A malformed or unsafe parameter ends the whole search with kBadPath, even if a later
        // route might have matched.
        m.kind = Match::Kind::kBadPath;
        return m;
      } else {
        params[want.substr(1, want.size() - 2)] = std::move(value);
      }
    }
    if (!ok) continue;
    auto it = r.handlers.find(method == http::verb::head ? http::verb::get : method);
    if (it == r.handlers.end()) {
      m.kind = Match::Kind::kMethodNotAllowed;
      m.route = r.pattern;
      // The map yields verbs in enum order, and each GET adds HEAD after it: a template with
      // DELETE and GET gives "DELETE, GET, HEAD".
      for (const auto& [verb, handler] : r.handlers) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += std::string(http::to_string(verb));
        if (verb == http::verb::get) m.allow += ", HEAD";
      }
      return m;
    }
    m.kind = Match::Kind::kFound;
    m.handler = &it->second;
    m.route = r.pattern;
    m.params = std::move(params);
    return m;
  }
  return m;
}

std::vector<std::pair<http::verb, std::string>> Router::Routes() const {
  std::vector<std::pair<http::verb, std::string>> out;
  for (const Route& r : routes_) {
    for (const auto& [verb, handler] : r.handlers) out.emplace_back(verb, r.pattern);
  }
  return out;
}

std::string Router::Dispatch(const ExchangePtr& ex) const {
  Match m = Find(ex->request().method(), ex->path());
  switch (m.kind) {
    case Match::Kind::kFound:
      // Route and parameters are set before the handler runs, so the handler reads them through
      // ex.
      ex->set_route(m.route);
      ex->set_params(std::move(m.params));
      (*m.handler)(ex);
      return m.route;
    case Match::Kind::kMethodNotAllowed: {
      Problem p;
      p.status = 405;
      // The method text is cut to 16 characters before it is quoted back in the detail.
      p.detail = std::string(ex->request().method_string().substr(0, 16)) + " is not allowed on " +
                 m.route + "; allowed: " + m.allow;
      Response rsp = ProblemResponse(p, ex->path());
      rsp.set(http::field::allow, m.allow);
      ex->set_route(m.route);
      ex->Respond(std::move(rsp));
      return m.route;
    }
    case Match::Kind::kBadPath:
      RespondProblem(ex, 400, "the path has a malformed percent-encoding or an encoded '/' or NUL");
      return "";
    case Match::Kind::kNotFound:
      break;
  }
  RespondProblem(ex, 404, "no such route");
  return "";
}

}  // namespace kyv::http
