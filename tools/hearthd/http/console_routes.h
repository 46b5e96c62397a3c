// The operator's web console: static files (HTML, JavaScript modules, CSS) served at "/" and
// "/console/NAME" without a token, since they hold no data; the pages call the API with the
// token the operator types.
#pragma once

#include <map>
#include <string>

#include "tools/hearthd/http/router.h"

namespace kyv::http {

// One file of the console, read once when the host starts.
struct ConsoleFile {
  std::string body;
  std::string content_type;
  std::string etag;  // strong tag: a digest of the body, quoted
};

class ConsoleRoutes {
 public:
  // Loads the console from `dir` (flat: its regular files whose type is known; anything else,
  // symbolic links and sub-directories included, is left out with a log line). An empty `dir`,
  // or one that cannot be read, leaves the host without a console: "/" then answers 404 saying
  // so. Files are read here only, so that no request reaches the disk or leaves `dir`.
  explicit ConsoleRoutes(const std::string& dir);

  // Adds GET "/" (index.html) and GET "/console/{file}".
  void Register(Router* router);

  bool loaded() const { return loaded_; }
  const std::map<std::string, ConsoleFile>& files() const { return files_; }

 private:
  void Serve(const ExchangePtr& ex, const std::string& name) const;

  std::string dir_;
  bool loaded_ = false;
  std::map<std::string, ConsoleFile> files_;
};

// The Content-Type of a console file named `name` from its extension; "" for a type the console
// does not serve.
std::string ConsoleContentType(const std::string& name);

// The console installed beside the running binary (BIN/../share/kyv/console, found through
// /proc/self/exe); "" when there is none.
std::string DefaultConsoleDir();

}  // namespace kyv::http
