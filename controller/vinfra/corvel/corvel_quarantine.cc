// Host quarantine after failed SE VM creations, released by the quarantine timer.
#include "controller/vinfra/corvel/corvel_service_impl.h"
#include "platform/svc/svc_timer.h"

void CorvelServiceImpl::StartQuarantineTimer() {
  host_quarantine_timer_->Start(*ios_, [this] { QuarantineTimerExpiry(); });
}

void CorvelServiceImpl::QuarantineTimerExpiry() {
  // Releasing quarantined hosts comes with the host quarantine; the timer keeps its period.
  StartQuarantineTimer();
}
