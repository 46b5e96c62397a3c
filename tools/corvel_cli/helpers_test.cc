// The pieces of corvel-cli that decide what to say: event times, clouds and descriptions, the
// step an SE road is at, completion candidates, and the reading of the connector's and the
// vCenter manager's failures.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "infrastructure/common/log_renderer/event_desc_func.h"
#include "proto/admin.pb.h"
#include "tools/corvel_cli/cli_test_host.h"
#include "tools/corvel_cli/cloud.h"
#include "tools/corvel_cli/completion.h"
#include "tools/corvel_cli/events.h"
#include "tools/corvel_cli/se_watch.h"
#include "tools/corvel_cli/vcenter.h"

namespace {

// The token file comes from --token-file first, then KYV_ADMIN_TOKEN_FILE if it is nonempty, then
// var/admin.token; an empty environment value counts as unset. FlagSaver restores the flags when
// the test ends, and the environment is restored by hand at the end.
TEST(AdminTokenFileTest, TheFlagElseTheEnvironmentElseWhereHearthdKeepsIt) {
  gflags::FlagSaver flags;
  const char* saved = getenv("KYV_ADMIN_TOKEN_FILE");
  const std::string saved_env = saved == nullptr ? "" : saved;
  unsetenv("KYV_ADMIN_TOKEN_FILE");
  EXPECT_EQ(AdminTokenFile(), "var/admin.token");
  setenv("KYV_ADMIN_TOKEN_FILE", "", 1);
  EXPECT_EQ(AdminTokenFile(), "var/admin.token");
  setenv("KYV_ADMIN_TOKEN_FILE", "/from/env", 1);
  EXPECT_EQ(AdminTokenFile(), "/from/env");
  gflags::SetCommandLineOption("token_file", "/from/flag");
  EXPECT_EQ(AdminTokenFile(), "/from/flag");

  // Without its token nothing is sent: the failure names the file and how to name another.
  gflags::SetCommandLineOption("token_file", "/nonexistent/admin.token");
  // With a token file that does not exist, the call must fail before connecting. The error is
  // expected to be kExitUnreachable and to name the file, the flag and the variable, without the
  // hint given when the host does not answer.
  AdminClient admin("127.0.0.1", 1);
  HostStatus status;
  CliError err;
  EXPECT_FALSE(admin.Call("GetStatus", NullObj(), &status, 5, &err));
  EXPECT_EQ(err.code, kExitUnreachable);
  EXPECT_NE(err.text.find("/nonexistent/admin.token"), std::string::npos) << err.text;
  EXPECT_NE(err.text.find("--token-file"), std::string::npos) << err.text;
  EXPECT_NE(err.text.find("KYV_ADMIN_TOKEN_FILE"), std::string::npos) << err.text;
  EXPECT_EQ(err.text.find("is hearthd running"), std::string::npos) << err.text;
  // Puts the environment back as it was; every check above is an EXPECT, so this line is always
  // reached.
  if (saved == nullptr) {
    unsetenv("KYV_ADMIN_TOKEN_FILE");
  } else {
    setenv("KYV_ADMIN_TOKEN_FILE", saved_env.c_str(), 1);
  }
}

// Each case gives an input, whether ParseSince accepts it, and the seconds expected. Durations
// count back from now, and "1h30m" sums its parts to 5400. The UTC time must give the same seconds
// with and without its Z, and the date alone gives 43200 seconds less, the start of that day.
TEST(EventsTest, SinceTakesADurationOrAUtcTime) {
  const int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
  const struct {
    std::string text;
    bool ok;
    int64_t since;
  } cases[] = {
      {"90s", true, now - 90},
      {"10m", true, now - 600},
      {"2h", true, now - 7200},
      {"1d", true, now - 86400},
      {"1h30m", true, now - 5400},
      {"2026-01-31T12:00:00Z", true, 1769860800},
      {"2026-01-31T12:00:00", true, 1769860800},
      {"2026-01-31", true, 1769817600},
      {"", false, 0},
      {"10", false, 0},
      {"10x", false, 0},
      {"m", false, 0},
      {"2026-13-01", false, 0},
      {"2026-01-31T25:00:00Z", false, 0},
      {"yesterday", false, 0},
  };
  // The rejected inputs: "" is empty, "10" ends in a digit but is no date, "10x" has an unknown
  // unit, and "m" has no number. Month 13 and hour 25 fail strptime, and "yesterday" matches
  // neither form. since starts at -1, so an accepted case that never set it would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t since = -1;
    std::string err;
    EXPECT_EQ(ParseSince(c.text, now, &since, &err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(since, c.since);
    }
  }
  // UtcTime must turn the seconds back into the text the parser accepted.
  EXPECT_EQ(UtcTime(1769860800), "2026-01-31T12:00:00Z");
}

// Two clouds whose uuids share a suffix exercise each way an event is tied to a cloud. The cases
// cover a cloud uuid in disc_summary.vcenter, a cloud name in vcenter_connectivity_status.cloud,
// an object uuid that ends with a cloud uuid, and a related uuid that does.
TEST(EventsTest, AnEventBelongsToTheCloudItsObjectOrDetailsName) {
  const std::vector<CloudRef> clouds = {{"cloud-lab", "lab"}, {"cloud-lab-b", "lab-b"}};
  auto event = [](const std::string& obj, const std::vector<std::string>& related) {
    EventLog e;
    e.set_obj_uuid(obj);
    for (const auto& r : related) e.add_related_uuids(r);
    return e;
  };
  EventLog by_details = event("cluster-0", {});
  by_details.mutable_event_details()->mutable_disc_summary()->set_vcenter("cloud-lab-b");
  EventLog by_name = event("cluster-0", {});
  by_name.mutable_event_details()->mutable_vcenter_connectivity_status()->set_cloud("lab");
  const struct {
    const char* what;
    EventLog e;
    const char* cloud;  // uuid, or nullptr
  } cases[] = {
      {"the cloud itself", event("cloud-lab", {}), "cloud-lab"},
      {"a cloud uuid in the details", by_details, "cloud-lab-b"},
      {"a cloud name in the details", by_name, "cloud-lab"},
      // The longest cloud uuid that ends the object's: lab-b, not lab.
      {"a runtime object", event("host-10-cloud-lab-b", {}), "cloud-lab-b"},
      {"a related object", event("se-1", {"vm-9-cloud-lab"}), "cloud-lab"},
      {"nothing of a cloud", event("cluster-0", {"se-1"}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CloudRef* got = EventCloud(c.e, clouds);
    // A null expected cloud means EventCloud must find none; otherwise ASSERT_NE ends the case
    // before got is dereferenced.
    if (c.cloud == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->uuid, c.cloud);
    }
  }
}

// For an event with details, EventDescription must return exactly the indexer's string, and that
// string must mention the vcenter value set in the details.
TEST(EventsTest, DescriptionsAreTheIndexersOwn) {
  EventLog e;
  e.set_event_id(VINFRA_DISC_COMPLETE);
  e.set_obj_type(CLUSTER);
  e.set_obj_uuid("cluster-0");
  auto* d = e.mutable_event_details()->mutable_disc_summary();
  d->set_vcenter("cloud-lab");
  d->set_num_dcs(1);
  d->set_num_hosts(4);
  const std::string indexed = kyv::infra::log::event_description_string(e);
  ASSERT_FALSE(indexed.empty());
  EXPECT_EQ(EventDescription(e), indexed);
  EXPECT_NE(indexed.find("cloud-lab"), std::string::npos);
  // Its own description first; without details or template, its object.
  e.set_event_description("written by the host");
  EXPECT_EQ(EventDescription(e), "written by the host");
  EventLog bare;
  bare.set_obj_type(CLUSTER);
  bare.set_obj_uuid("cluster-0");
  // The fallback joins the object type's name and the uuid with a space.
  EXPECT_EQ(EventDescription(bare), "CLUSTER cluster-0");
}

// StepOf gets a target, the current SE list and optional creation progress, and each case expects
// a step text. The deploy records gain one field at a time: made (host and power state), addressed
// (mgmt_ip), wired (two vNICs) and running (poweredOn). Each later step therefore appears only
// once the earlier ones have left their mark. se-old is in before, and the record step expected
// names se-new, not se-old.
TEST(RoadWatchTest, TheStepComesFromWhatTheRoadLeavesBehind) {
  SeListEntry old;
  old.set_se_uuid("se-old");
  old.set_name("old");
  SeListEntry made;
  made.set_se_uuid("se-new");
  made.set_name("se-1");
  made.set_host_uuid("host-12");
  made.set_powerstate("poweredOff");
  auto list = [](std::vector<SeListEntry> entries) {
    SeListRsp rsp;
    for (auto& e : entries) *rsp.add_ses() = e;
    return rsp;
  };
  SeListEntry addressed = made;
  addressed.set_mgmt_ip("10.0.0.5/24");
  SeListEntry wired = addressed;
  wired.set_vnics(2);
  SeListEntry running = wired;
  running.set_powerstate("poweredOn");
  SEVMCreateProgressInfo creation;
  creation.set_progress(40);
  creation.set_host("host-12");
  creation.set_state("cloning");

  RoadWatch::Target deploy;
  deploy.road = RoadWatch::Road::kDeploy;
  deploy.before = list({old});
  RoadWatch::Target remove;
  remove.road = RoadWatch::Road::kDelete;
  remove.se_uuid = "se-new";
  // The power target copies remove, so it keeps se_uuid "se-new", and it wants poweredOn.
  RoadWatch::Target power = remove;
  power.road = RoadWatch::Road::kPower;
  power.power_want = "poweredOn";
  const SeListRsp before = list({old});
  const SeListRsp with_made = list({old, made});
  const SeListRsp with_addressed = list({old, addressed});
  const SeListRsp with_wired = list({old, wired});
  const SeListRsp with_running = list({old, running});
  const SeListRsp only_old = list({old});
  const struct {
    const RoadWatch::Target* target;
    const SeListRsp* now;
    const SEVMCreateProgressInfo* creation;
    std::string step;
  } cases[] = {
      {&deploy, &before, nullptr, "capacity and placement: waiting for the connector"},
      {&deploy, &before, &creation, "creation: vCenter at 40% on host-12 (cloning)"},
      {&deploy, &with_made, &creation, "SE VM record: se-new on host-12"},
      {&deploy, &with_addressed, nullptr, "management address: 10.0.0.5/24"},
      {&deploy, &with_wired, nullptr, "data vNICs: 2 connected"},
      {&deploy, &with_running, nullptr, "power on: poweredOn"},
      {&remove, nullptr, nullptr, "deletion: waiting for vCenter's report"},
      {&remove, &with_made, nullptr, "deletion: waiting for vCenter's report"},
      {&remove, &only_old, nullptr, "SE VM record removed"},
      {&power, &with_made, nullptr, "power on: waiting for vCenter (the record says poweredOff)"},
      {&power, &with_running, nullptr, "record poweredOn: the SE VM record says poweredOn"},
  };
  // For delete, no list and a list still holding se-new both mean waiting; only a list without
  // se-new reports removal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(RoadWatch::StepOf(*c.target, c.now, c.creation), c.step);
  }
}

// connect records each host:port it is asked for and returns a FakeHost. A case with an empty host
// expects no connection, so candidates taken from the command table alone must not reach the host.
TEST(CompletionTest, CandidatesComeFromTheCommandTableAndTheHost) {
  using corvel_cli_test::FakeHost;
  using corvel_cli_test::HostSetup;
  std::vector<std::string> asked;
  std::vector<std::string> calls;
  HostSetup setup;
  const AdminConnector connect = [&](const std::string& host, int port) {
    asked.push_back(host + ":" + std::to_string(port));
    return std::make_unique<FakeHost>(setup, &calls);
  };
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> candidates;
    std::string host;  // asked for cloud names, or ""
  } cases[] = {
      {{"cloud", "sh"}, {"show"}, ""},
      {{"cloud", "s"}, {"show", "status"}, ""},
      {{"debug", ""}, {"se"}, ""},
      {{"se", "de"}, {"deploy", "delete"}, ""},
      {{"dump", "v"}, {"vcenters", "vms"}, ""},
      {{"cloud", "show", ""}, {"lab", "far"}, "127.0.0.1:5090"},
      {{"--admin-port", "7000", "cloud", "show", "l"}, {"lab"}, "127.0.0.1:7000"},
      {{"--host=10.0.0.9", "hosts", "resources", "--cloud="}, {"--cloud=lab", "--cloud=far"},
       "10.0.0.9:5090"},
      {{"se", "list", "--cloud", "f"}, {"far"}, "127.0.0.1:5090"},
      {{"hosts", "resources", "--c"}, {"--cloud="}, ""},
      {{"cloud", "apic", "lab", ""}, {"on", "off"}, ""},
      {{"completion", ""}, {"bash", "zsh"}, ""},
      {{"fault", "inject", "create_se_c"}, {"create_se_corvel"}, ""},
      {{"events", "--type=VINFRA_DISC_HOST,VINFRA_DISC_COMP"},
       {"--type=VINFRA_DISC_HOST,VINFRA_DISC_COMPLETE"}, ""},
      {{"cloud", "list", "--j"}, {"--json"}, ""},
      {{"fault", "clear", "--j"}, {}, ""},
  };
  // Global flags before the command, in the --flag value or --flag=value form, change which host
  // and port completion asks. An option value being completed keeps its --cloud= prefix in each
  // candidate, and --j offers --json after cloud list but nothing after fault clear.
  for (const auto& c : cases) {
    SCOPED_TRACE(corvel_cli_test::Joined(c.words, " "));
    asked.clear();
    EXPECT_EQ(Candidates(c.words, connect), c.candidates);
    EXPECT_EQ(asked, c.host.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.host});
  }
  // A host that does not answer offers no cloud, and a name that cannot be typed is not offered.
  setup.fail_calls = true;
  // With fail_calls set, the fake host fails every call with this error, and completion must
  // return an empty list instead of reporting it.
  setup.failure = CliError(kExitUnreachable, "cannot connect");
  EXPECT_EQ(Candidates({"cloud", "show", ""}, connect), std::vector<std::string>{});
}

// ManagerAnswerFailure reads both the status and the message. A SYSERR message fails even with
// status 0: a lost link maps to kExitUnreachable and a timeout to kExitTimedOut. Status 0 with no
// message is success. The third argument names what could not be had and begins most texts. With
// status 1, an empty message means the connector holds no inventory and a CORVEL_ prefix picks the
// wording; the login failure has its own text without that opening.
TEST(FailureTest, TheManagersAnswerTellsTheReasonAndTheStatus) {
  const struct {
    uint64_t rpc_status;
    std::string message;
    int code;
    std::string text;
  } cases[] = {
      {0, "", kExitOk, ""},
      {0, "SYSERR_RPC_CONN_DOWN", kExitUnreachable,
       "the folders could not be had: the vCenter manager is not connected, or the link to it was "
       "lost (SYSERR_RPC_CONN_DOWN)"},
      {0, "SYSERR_RPC_TIMED_OUT", kExitTimedOut,
       "the folders could not be had: the vCenter manager did not answer the connector in time "
       "(SYSERR_RPC_TIMED_OUT)"},
      {1, "CORVEL_BAD_CREDENTIALS: Cannot complete login", kExitFailed,
       "the folders could not be had: vCenter refused the cloud's account (CORVEL_BAD_CREDENTIALS: "
       "Cannot complete login)"},
      {1, "CORVEL_FAILURE: no such datacenter", kExitFailed,
       "the folders could not be had: the vCenter manager answered CORVEL_FAILURE: no such "
       "datacenter"},
      {1, "", kExitFailed,
       "the folders could not be had: the connector holds no vCenter inventory of it (not "
       "validated, or discovery has not stored it yet)"},
      {8801, "SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS", kExitFailed,
       "vCenter login failed: incorrect user name or password "
       "(SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CliError err = ManagerAnswerFailure(c.rpc_status, c.message, "the folders");
    EXPECT_EQ(err.code, c.code);
    // For success only the code is checked; its text is not compared.
    if (c.code != kExitOk) {
      EXPECT_EQ(err.text, c.text);
    }
  }
}

// IsConnectionFailure must accept refused connections, failed lookups, unreachability, timeouts
// and certificate errors. It must reject a refused login and empty text, so a wrong password is
// not reported as a network problem.
TEST(FailureTest, AConnectionFailureIsToldFromARefusedLogin) {
  for (const char* text : {"dial tcp 10.0.0.1:443: connect: connection refused",
                           "Post \"https://vc/sdk\": dial tcp: lookup vc: no such host",
                           "vCenter not reachable", "context deadline exceeded (Client.Timeout)",
                           "x509: certificate signed by unknown authority"}) {
    EXPECT_TRUE(IsConnectionFailure(text)) << text;
  }
  for (const char* text : {"Cannot complete login due to an incorrect user name or password",
                           "incorrect user name or password", ""}) {
    EXPECT_FALSE(IsConnectionFailure(text)) << text;
  }
}

}  // namespace
