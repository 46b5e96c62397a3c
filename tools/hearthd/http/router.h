// Maps a request's method and path to its handler. Routes are path templates whose segments are
// literals or parameters ("/api/v1/clouds/{cloud}"); a parameter matches one non-empty segment,
// percent-decoded.
#pragma once

#include <boost/beast/http/verb.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/hearthd/http/exchange.h"

namespace kyv::http {

class Router {
 public:
  // Adds a route. A later route with the same method and template replaces the earlier one.
  void Add(boost::beast::http::verb method, const std::string& pattern, Handler handler);

  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed, kBadPath };
    Kind kind = Kind::kNotFound;
    const Handler* handler = nullptr;  // kFound: owned by the router
    std::string route;                 // kFound and kMethodNotAllowed: the template
    std::map<std::string, std::string> params;
    std::string allow;                 // kMethodNotAllowed: "GET, POST"
  };
  // The route of `method` and `path` (without its query). A path whose percent-encoding is
  // invalid, or that decodes to a NUL or '/', is kBadPath. HEAD is served by the GET route.
  Match Find(boost::beast::http::verb method, const std::string& path) const;

  // Finds the route of `ex` and runs it; otherwise answers 404, 405 (with Allow) or 400.
  // Returns the route template that matched, or "" when none did.
  std::string Dispatch(const ExchangePtr& ex) const;

  // Every route as its method and template, in the order the templates were added (HEAD not
  // listed: the GET route serves it).
  std::vector<std::pair<boost::beast::http::verb, std::string>> Routes() const;

 private:
  struct Route {
    std::vector<std::string> segments;  // "{name}" for a parameter
    std::map<boost::beast::http::verb, Handler> handlers;
    std::string pattern;
  };
  std::vector<Route> routes_;
};

// `text` with %XX sequences decoded; false when one is malformed.
bool PercentDecode(const std::string& text, std::string* out);

// The query of `target` (after '?') as name -> value, names and values percent-decoded and '+'
// read as a space; a name without '=' has an empty value. False, with *error saying why, for a
// malformed encoding, a name given twice or one not in `known`.
bool ParseQuery(std::string_view target, const std::vector<std::string>& known,
                std::map<std::string, std::string>* out, std::string* error);

}  // namespace kyv::http
