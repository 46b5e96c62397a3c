/*
 * While an SE road call blocks, runs a thread that looks at the host about once a second and shows
 * on standard error which step the road seems to be at. Run lists the target cloud's SE VMs over a
 * connection of its own and, during a deploy, reads vCenter's creation progress; StepOf turns what
 * was seen into a step text; Show redraws it in place on a terminal, otherwise prints it when it
 * changes. Stop sets done_ under the mutex, wakes and joins the thread, then clears a drawn line.
 */
#include "tools/corvel_cli/se_watch.h"

#include <unistd.h>

#include <iostream>

#include "proto/corvel_cli.pb.h"
#include "tools/corvel_cli/cli_service.h"
#include "tools/corvel_cli/se.h"

namespace {

// How long each look at the host may take; the watch never holds up the command for longer.
constexpr int kLookTimeoutSec = 2;

const SeListEntry* FindSe(const SeListRsp& list, const std::string& se_uuid) {
  for (const auto& e : list.ses()) {
    if (e.se_uuid() == se_uuid) return &e;
  }
  return nullptr;
}

// The SE VM a deploy made: one that was not there before, of its name when it has one.
const SeListEntry* NewSe(const RoadWatch::Target& t, const SeListRsp& now) {
  const SeListEntry* found = nullptr;
  for (const auto& e : now.ses()) {
    if (FindSe(t.before, e.se_uuid()) != nullptr) continue;
    if (!t.se_name.empty() && e.name() != t.se_name) continue;
    // The last new entry listed wins when several qualify.
    found = &e;
  }
  return found;
}

}  // namespace

std::string RoadWatch::StepOf(const Target& t, const SeListRsp* seen,
                              const SEVMCreateProgressInfo* creation) {
  // Before any listing is seen, an empty list stands in, so every lookup finds nothing.
  const SeListRsp none;
  const SeListRsp& now = seen != nullptr ? *seen : none;
  switch (t.road) {
    case Road::kCapacity:
      return "capacity: waiting for the connector's answer";
    case Road::kDelete:
      // Until a listing has been seen, a deletion is still shown as waiting.
      return seen == nullptr || FindSe(now, t.se_uuid) != nullptr
                 ? "deletion: waiting for vCenter's report"
                 : "SE VM record removed";
    case Road::kPower: {
      const SeListEntry* se = FindSe(now, t.se_uuid);
      const std::string action = t.power_want == "poweredOn" ? "on" : "off";
      // The step moves on only once the entry shows the wanted state.
      if (se != nullptr && se->powerstate() == t.power_want) {
        return "record " + t.power_want + ": the SE VM record says " + t.power_want;
      }
      return "power " + action + ": waiting for vCenter" +
             (se == nullptr ? "" : " (the record says " + se->powerstate() + ")");
    }
    case Road::kDeploy:
      break;
  }
  // Deploy steps are tested from the latest backwards: powered on with vNICs, vNICs, management
  // address, then the bare record.
  if (const SeListEntry* se = NewSe(t, now)) {
    if (se->powerstate() == "poweredOn" && se->vnics() > 0) return "power on: poweredOn";
    if (se->vnics() > 0) return "data vNICs: " + std::to_string(se->vnics()) + " connected";
    if (!se->mgmt_ip().empty()) return "management address: " + se->mgmt_ip();
    return "SE VM record: " + se->se_uuid() + " on " + se->host_uuid();
  }
  if (creation != nullptr) {
    return "creation: vCenter at " + std::to_string(creation->progress()) + "% on " +
           creation->host() + (creation->state().empty() ? "" : " (" + creation->state() + ")");
  }
  return "capacity and placement: waiting for the connector";
}

RoadWatch::RoadWatch(const Invocation& inv, Target target)
    : inv_(inv),
      target_(std::move(target)),
      terminal_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()) {
  // The thread starts in the body, after the initializer list has set everything Run reads.
  thread_ = std::thread([this] { Run(); });
}

void RoadWatch::Stop() {
  // A second Stop finds the thread joined and returns without touching the output.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // done_ is set under the mutex so that the wait's predicate cannot miss it.
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // drawn_ is written only by the watch thread in Show; reading it after join is ordered by the
  // join.
  if (drawn_) {
    WriteControl(std::cerr, "\r\033[K");
    std::cerr.flush();
  }
}

void RoadWatch::Show(const std::string& step, int64_t seconds) {
  const std::string time = " (" + std::to_string(seconds) + " s)";
  if (terminal_) {
    WriteControl(std::cerr, "\r");
    std::cerr << "  ... " << Printable(step) << time;
    WriteControl(std::cerr, "\033[K");
    std::cerr.flush();
    drawn_ = true;
  } else if (step != last_step_) {
    std::cerr << "  ... " << Printable(step) << time << std::endl;
  }
  last_step_ = step;
}

void RoadWatch::Run() {
  std::unique_ptr<AdminClient> look;
  SeListRsp now;
  bool seen = false;
  bool has_creation = false;
  SEVMCreateProgressInfo creation;
  for (int tick = 1;; ++tick) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate returns true once done_ is set, ending the thread; otherwise the one-second
      // timeout passes, so the first look comes one second after the start.
      if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) return;
    }
    // A capacity road has nothing to look at, so its step text stays fixed.
    if (target_.road != Road::kCapacity) {
      // The look connection is opened lazily on the first tick and kept for later ones.
      if (!look) look = inv_.Connect();
      CliError err;
      SeListRsp fresh;
      // A failed listing keeps the last one that succeeded.
      if (ListSes(look.get(), target_.cloud_uuid, kLookTimeoutSec, &fresh, &err)) {
        now = std::move(fresh);
        seen = true;
      }
      // vCenter's creation progress, every other second, until the SE VM record is there.
      if (target_.road == Road::kDeploy && tick % 2 == 1 && NewSe(target_, now) == nullptr) {
        RPCRequest req;
        req.set_obj_type(SEVMCREATEPROGRESS);
        RPCResponse rsp;
        if (CallCliService(look.get(), "Read", req, &rsp, kLookTimeoutSec, &err)) {
          // The creation of this cloud that is under way (the only one, or the one named).
          int running = 0;
          for (const auto& g : rsp.resource().sevm_create_progress()) {
            for (const auto& s : g.sevms()) {
              if (s.cloud_uuid() != target_.cloud_uuid) continue;
              const bool named = !target_.se_name.empty() && s.sevm_name() == target_.se_name;
              // An open creation is below 100 percent with a state that does not start with
              // "failed".
              const bool open = s.progress() < 100 && s.state().rfind("failed", 0) != 0;
              if (named || (target_.se_name.empty() && open)) {
                creation = s;
                ++running;
              }
            }
          }
          // The creation is shown only when exactly one matches; for example, two open creations
          // in the cloud with no name given show none.
          has_creation = running == 1;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // done_ is checked again after the possibly slow looks, so that no line is drawn after Stop
    // has cleared it.
    if (done_) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start_).count();
    Show(StepOf(target_, seen ? &now : nullptr, has_creation ? &creation : nullptr), seconds);
  }
}
