/*
 * Decides from the first frame of an admin connection whether to serve it. Check wants a HELLO
 * whose payload matches the token, and otherwise returns a refusal naming where the token lives.
 * NoteRefusal counts every refusal and limits the warning log.
 */
#include "tools/hearthd/admin_gate.h"

#include <glog/logging.h>

#include "platform/common/clock.h"
#include "platform/svc/admin_token.h"

namespace {

// int64_t{10} keeps the product in 64 bits, since ten seconds in nanoseconds exceeds an int.
constexpr int64_t kSummaryEveryNanos = int64_t{10} * 1000 * 1000 * 1000;

}  // namespace

std::string AdminGate::Check(const kyv::RpcFrame& first, const std::string& peer) {
  const std::string where =
      "the token is in " + token_file_ + " on the host (corvel-cli reads it from --token-file=" +
      token_file_ + " or the file $" + kyv::kAdminTokenFileEnv + " names)";
  if (first.kind() != kyv::RpcFrame::HELLO) {
    NoteRefusal("a call without the admin token", peer);
    return "this admin port serves only connections that present the admin token first; " +
           where;
  }
  if (!Matches(first.payload())) {
    NoteRefusal("a wrong admin token", peer);
    return "wrong admin token; " + where;
  }
  return "";
}

bool AdminGate::Matches(std::string_view presented) const {
  return kyv::AdminTokenMatches(presented, token_);
}

void AdminGate::NoteRefusal(const std::string& what, const std::string& peer) {
  ++refused_;
  ++unlogged_;
  const int64_t now = kyv::GetClock().NowNanos();
  // The first refusal always logs, and later ones within ten seconds of the last line are only
  // counted. For example, refusals at 0, 3, 7 and 12 s give lines at 0 and 12 s, the second
  // reporting 3, the current one included.
  if (logged_once_ && now - last_line_nanos_ < kSummaryEveryNanos) return;
  LOG(WARNING) << "admin port: refused " << what << " from " << peer << "; connection closed"
               << (logged_once_ ? " (" + std::to_string(unlogged_) +
                                      " connections refused since the last line)"
                                : std::string());
  logged_once_ = true;
  last_line_nanos_ = now;
  unlogged_ = 0;
}
