/*
 * Builds RFC 9457 problem documents and responses for the API's errors, and maps host status codes
 * to HTTP statuses. ProblemJson writes the body, and ProblemResponse adds the content type and
 * connection headers around it. RespondProblem sends such a response for a route's exchange.
 */
#include "tools/hearthd/http/problem.h"

#include <boost/beast/http/status.hpp>

#include "tools/hearthd/http/json.h"

namespace kyv::http {

namespace http = boost::beast::http;

std::string ReasonPhrase(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast's reason lookup yields "<unknown-status>" for codes it does not know. Both that and an
  // empty result become "Error".
  if (reason.empty() || reason == "<unknown-status>") return "Error";
  return std::string(reason);
}

std::string ProblemJson(const Problem& problem, const std::string& path) {
  Json::Value doc(Json::objectValue);
  // With type "about:blank", the title is the status's reason phrase: 422 gives "Unprocessable
  // Entity".
  doc["type"] = "about:blank";
  doc["title"] = ReasonPhrase(problem.status);
  doc["status"] = problem.status;
  if (!problem.detail.empty()) doc["detail"] = problem.detail;
  if (!path.empty()) doc["instance"] = path;
  if (!problem.syserr.empty()) doc["syserr"] = problem.syserr;
  if (!problem.corvel_status.empty()) doc["corvel_status"] = problem.corvel_status;
  if (!problem.connector_text.empty()) doc["connector_text"] = problem.connector_text;
  return JsonText(doc);
}

Response ProblemResponse(const Problem& problem, const std::string& path) {
  Response rsp(static_cast<http::status>(problem.status), 11);
  rsp.set(http::field::content_type, "application/problem+json");
  rsp.set(http::field::cache_control, "no-store");
  // Only 401 carries WWW-Authenticate: Bearer, which names the scheme the client should use.
  if (problem.status == 401) rsp.set(http::field::www_authenticate, "Bearer");
  // These statuses close the connection, since the request may not have been read to its end.
  if (problem.status == 413 || problem.status == 431 || problem.status == 400) {
    rsp.keep_alive(false);
  }
  rsp.body() = ProblemJson(problem, path);
  return rsp;
}

void RespondProblem(const ExchangePtr& ex, int status, const std::string& detail) {
  Problem p;
  p.status = status;
  p.detail = detail;
  // The request path becomes the document's "instance" member. keep_alive must be reset after this
  // call, because ProblemResponse has just turned it off for 400.
  Response rsp = ProblemResponse(p, ex->path());
  // A 400 of a route leaves the connection in a known state: it may serve on.
  if (status == 400) rsp.keep_alive(true);
  ex->Respond(std::move(rsp));
}

int StatusForSyserr(Syserr status) {
  switch (status) {
    case SYSERR_INVALID_ARG:
      return 400;
    case SYSERR_DB_OBJ_NOT_FOUND:
      return 404;
    case SYSERR_RPC_TIMED_OUT:
      return 504;
    case SYSERR_RPC_NO_SUBSCRIBER:
    case SYSERR_RPC_CONN_DOWN:
      return 503;
    case SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS:
      return 422;
    // Every other host status, SYSERR_FAILURE included, becomes 500.
    default:
      return 500;
  }
}

}  // namespace kyv::http
