// hearthd's flags of the HTTP API and StartHttpApiFromFlags.
#include <boost/asio/ip/address.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "platform/svc/admin_token.h"
#include "tools/hearthd/http/http_api.h"

// Both are defined elsewhere and only feed the default API token file path.
DECLARE_string(datastore);
DECLARE_string(admin_token_file);

DEFINE_int32(http_port, 5091, "HTTP API port (0 picks a free one)");
DEFINE_string(http_bind, "127.0.0.1",
              "Address the HTTP API listens on. Beyond loopback it needs TLS (--tls_cert, "
              "--tls_key) and a token file");
DEFINE_string(tls_cert, "", "PEM certificate chain of the HTTP API (with --tls_key: HTTPS)");
DEFINE_string(tls_key, "", "PEM private key of --tls_cert");
DEFINE_string(api_token_file, "",
              "File of the bearer tokens the HTTP API accepts, one per line ('#' starts a "
              "comment line). Default: the host's admin token file (--admin_token_file)");
DEFINE_bool(metrics_public, false, "Serve /metrics without a token");
DEFINE_string(console_dir, "",
              "Directory of the web console's files. Default: share/kyv/console beside the "
              "binary's directory, when it exists");
DEFINE_int32(http_max_connections, 128, "HTTP connections open at once (more are closed)");
DEFINE_int32(http_max_header_bytes, 16384, "Largest HTTP request header (past it: 431)");
// 1 << 20 is 1,048,576 bytes.
DEFINE_int32(http_max_body_bytes, 1 << 20, "Largest HTTP request body (past it: 413)");
DEFINE_int32(http_idle_timeout, 60, "Seconds an HTTP connection may stay without a request");
DEFINE_int32(http_header_timeout, 10,
             "Seconds within which a request's header must arrive once it started");

namespace kyv::http {

namespace {

// The token file used when --api_token_file is not given: the one place where that default is
// chosen. The host's admin token file, which the host made (or read) before the API starts, so
// that one secret opens both the admin port and the API.
std::string DefaultApiTokenFile() {
  return kyv::AdminTokenPath(FLAGS_datastore, FLAGS_admin_token_file);
}

// Rejects 0 and negatives; *error is written only on failure.
bool Positive(const char* name, int value, std::string* error) {
  if (value > 0) return true;
  *error = std::string("--") + name + " must be at least 1";
  return false;
}

}  // namespace

std::unique_ptr<HttpApi> StartHttpApiFromFlags(boost::asio::io_context& io, HttpApiHost host,
                                               std::string* error) {
  // Checked before the uint16_t cast below, which would otherwise wrap, e.g. 70000 into 4464.
  if (FLAGS_http_port < 0 || FLAGS_http_port > 65535) {
    *error = "--http_port must be 0 to 65535";
    return nullptr;
  }
  // The || chain stops at the first bad flag, so only its message is reported.
  if (!Positive("http_max_connections", FLAGS_http_max_connections, error) ||
      !Positive("http_max_header_bytes", FLAGS_http_max_header_bytes, error) ||
      !Positive("http_max_body_bytes", FLAGS_http_max_body_bytes, error) ||
      !Positive("http_idle_timeout", FLAGS_http_idle_timeout, error) ||
      !Positive("http_header_timeout", FLAGS_http_header_timeout, error)) {
    return nullptr;
  }
  HttpApiOptions options;
  options.server.bind_address = FLAGS_http_bind;
  options.server.port = static_cast<uint16_t>(FLAGS_http_port);
  // Hosts run side by side are given admin ports of their own; their HTTP ports, left at the
  // default, would clash: they are picked.
  if (gflags::GetCommandLineFlagInfoOrDie("http_port").is_default &&
      !gflags::GetCommandLineFlagInfoOrDie("admin_port").is_default) {
    options.server.port = 0;
  }
  options.server.tls_cert_file = FLAGS_tls_cert;
  options.server.tls_key_file = FLAGS_tls_key;
  options.server.limits.max_connections = static_cast<size_t>(FLAGS_http_max_connections);
  options.server.limits.max_header_bytes = static_cast<size_t>(FLAGS_http_max_header_bytes);
  options.server.limits.max_body_bytes = static_cast<size_t>(FLAGS_http_max_body_bytes);
  options.server.limits.idle_timeout = std::chrono::seconds(FLAGS_http_idle_timeout);
  options.server.limits.header_timeout = std::chrono::seconds(FLAGS_http_header_timeout);
  options.metrics_public = FLAGS_metrics_public;
  // An empty --console_dir defers to DefaultConsoleDir().
  options.console_dir = FLAGS_console_dir.empty() ? DefaultConsoleDir() : FLAGS_console_dir;

  boost::system::error_code ec;
  // Only a literal IP address parses, so a host name such as "localhost" is refused here.
  const auto address = boost::asio::ip::make_address(FLAGS_http_bind, ec);
  if (ec) {
    *error = "--http_bind '" + FLAGS_http_bind + "' is not an IP address";
    return nullptr;
  }
  const std::string token_file =
      FLAGS_api_token_file.empty() ? DefaultApiTokenFile() : FLAGS_api_token_file;
  // Either TLS file being set counts as TLS for the loopback check.
  const bool tls = !FLAGS_tls_cert.empty() || !FLAGS_tls_key.empty();
  if (!address.is_loopback() && (token_file.empty() || !tls)) {
    *error = "--http_bind=" + FLAGS_http_bind +
             " reaches beyond loopback: it needs TLS (--tls_cert and --tls_key) and a token "
             "file";
    return nullptr;
  }
  // LoadFile fills options.tokens and writes *error itself when the file cannot be used.
  if (!token_file.empty() && !TokenAuth::LoadFile(token_file, &options.tokens, error)) {
    return nullptr;
  }
  // A file that loads yet holds no tokens also lands here, and the API still starts, refusing
  // every protected request.
  if (options.tokens.empty()) {
    LOG(WARNING) << "http: no --api_token_file: every /api/ request is refused";
  }
  // The host and options move into the API; when Start fails the returned null drops it, and its
  // destructor calls Stop.
  auto api = std::make_unique<HttpApi>(io, std::move(host), std::move(options));
  if (!api->Start(error)) return nullptr;
  // Logs the server's own port rather than the flag, which may have been 0.
  LOG(INFO) << "http: serving " << (api->server().tls() ? "https" : "http") << " on "
            << FLAGS_http_bind << ":" << api->port();
  return api;
}

}  // namespace kyv::http
