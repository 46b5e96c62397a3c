// What an SE road is doing while corvel-cli waits for it: the road answers only at its end, so
// a watcher beside the call looks at what the road leaves behind (the SE VM records, vCenter's
// creation progress) and shows the step it is at with the time spent, on standard error: one
// line redrawn on a terminal, a line per step otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "proto/se_road.pb.h"
#include "proto/vcenter_mgr.pb.h"
#include "tools/corvel_cli/cli_util.h"

class RoadWatch {
 public:
  enum class Road { kCapacity, kDeploy, kDelete, kPower };

  struct Target {
    Road road = Road::kCapacity;
    std::string cloud_uuid;
    std::string se_uuid;     // delete, power
    std::string se_name;     // deploy, when given
    std::string power_want;  // power: "poweredOn" or "poweredOff"
    SeListRsp before;        // deploy: the SE VMs before the road began
  };

  // Starts watching; nothing is shown during the first second.
  RoadWatch(const Invocation& inv, Target target);
  ~RoadWatch() { Stop(); }
  RoadWatch(const RoadWatch&) = delete;
  RoadWatch& operator=(const RoadWatch&) = delete;

  // Ends the watch (the redrawn line erased), so that what follows starts a line of its own.
  void Stop();

  // The step a road is at, from the SE VMs the datastore holds now (nullptr: not known yet)
  // and, for a deploy, the creation vCenter runs for it (nullptr when none is known).
  static std::string StepOf(const Target& target, const SeListRsp* now,
                            const SEVMCreateProgressInfo* creation);

 private:
  void Run();
  void Show(const std::string& step, int64_t seconds);

  const Invocation& inv_;
  Target target_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  std::string last_step_;
  bool drawn_ = false;
  bool done_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};
