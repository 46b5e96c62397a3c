// Errors of the HTTP API as application/problem+json (RFC 9457) documents.
#pragma once

#include <string>

#include "proto/corvel_enums.pb.h"
#include "proto/syserr.pb.h"
#include "tools/hearthd/http/exchange.h"

namespace kyv::http {

struct Problem {
  int status = 500;
  std::string detail;
  // Extension members, omitted when empty: the host's status name (SYSERR_...), and the vCenter
  // connector's status name (CORVEL_...) with its own text.
  std::string syserr;
  std::string corvel_status;
  std::string connector_text;
};

// The standard reason phrase of `status` ("Not Found"); "Error" for one it does not know.
std::string ReasonPhrase(int status);

// The problem document of `problem` for a request of `path` (its "instance").
std::string ProblemJson(const Problem& problem, const std::string& path);

// A response carrying `problem` (Content-Type application/problem+json). 401 adds
// WWW-Authenticate: Bearer. Errors that leave the connection in an unknown state (400 on a
// malformed request, 413, 431) close it.
Response ProblemResponse(const Problem& problem, const std::string& path);

// Answers `ex` with a problem of `status` and `detail`.
void RespondProblem(const ExchangePtr& ex, int status, const std::string& detail);

// The HTTP status for a failed host call: SYSERR_INVALID_ARG 400, not found 404, RPC time-out
// 504, no connector subscribed 503, bad vCenter credentials 422, anything else 500.
int StatusForSyserr(Syserr status);

}  // namespace kyv::http
