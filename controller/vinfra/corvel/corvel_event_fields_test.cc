// The events the connector raises, read field by field where they are raised: each case drives
// the code path that raises one event (discovery phases, validation, notifications, connection
// reports, host connectivity, the login check, SE VM calls) and checks what the event carries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_cli_fixture.h"
#include "controller/vinfra/corvel/corvel_event_fields_fixture.h"
#include "controller/vinfra/corvel/corvel_se_test_fixture.h"

namespace {

using corvel_test::DcUuid;
using corvel_test::Drain;
using corvel_test::ExpectOneEvent;
using corvel_test::kUrl;
using corvel_test::kUser;
using corvel_test::WantEvent;

// The audit event of refused credentials, in text format.
std::string AuditDetails(const std::string& user, const std::string& url,
                         const std::string& reason) {
  // Builds the expected details of the refused-credentials audit event in text format.
  // ExpectOneEvent parses the result into EventDetails, so it must stay valid text format. The
  // protocol is fixed at TLS1_2, and only the user, the subject URI and the reason vary. For
  // example, AuditDetails(kUser, kUrl, "session expired") names the fixture's account and address.
  return "generic_audit_compliance_event_info { type: AUDIT_INVALID_CREDENTIALS "
         "user_identities { type: 'username' value: '" + user + "' } "
         "subjects { type: 'URI' value: '" + url + "' } protocol: TLS1_2 "
         "detailed_reason: '" + reason + "' }";
}

// One case: `prepare` brings its cloud where the event is due (events it raises are dropped),
// `want` says what the event must hold (read after `prepare`), `raise` runs the code path.
struct Case {
  // Shown by SCOPED_TRACE, so a failing expectation names the case.
  const char* name;
  // Passed to each of the three functions. Every case uses its own cloud name.
  std::string cloud;
  // May be null, as in the login-refused cases, which start from no cloud; Run checks it before
  // calling.
  std::function<void(const std::string&)> prepare;
  // Must be set: Run calls it unconditionally and then expects exactly one event of the wanted id.
  std::function<void(const std::string&)> raise;
  // Called after `prepare` and before `raise`, so it can read state that `prepare` stored but
  // `raise` would change. The host-table count in "no host listed" depends on this order.
  std::function<WantEvent(const std::string&)> want;
};

// Runs table-driven cases on the several-clouds fixture and provides the discovery stops the cases
// start from.
class EventFieldsTest : public corvel_test::EventFieldsFixture {
 protected:
  // Runs every case in sequence on one fixture instance; ForgetClouds keeps the cases independent.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Events raised here are dropped by the next line, so only `raise` can satisfy the
      // expectation.
      if (c.prepare) c.prepare(c.cloud);
      EventSink::Get().ClearTail();
      // Evaluated before `raise`: the expectation captures the state `raise` acts on, not what it
      // leaves behind.
      const WantEvent want = c.want(c.cloud);
      c.raise(c.cloud);
      // Fails if `raise` produced zero or several events of the wanted id.
      ExpectOneEvent(want);
      // Removes every cloud and fails pending manager calls, so the next case's validation starts
      // fresh.
      ForgetClouds();
    }
  }

  // The road's stops, each including the ones before.
  void Validated(const std::string& cloud) {
    // Sends the validation request for `cloud`, leaving it pending at the vCenter manager.
    Validate(Request(cloud));
    // Answers the validation with success and the cloud's datacenter uuid, which moves the road to
    // the datacenter-details step.
    AnswerValidate(CORVEL_SUCCESS, DcUuid(cloud));
  }
  void AtHosts(const std::string& cloud) {
    Validated(cloud);
    // Answers the datacenter details with one port group; after this, host listing is the pending
    // step.
    AnswerDcDetails(cloud, {"dvportgroup-20-" + cloud});
  }
  void AtClusters(const std::string& cloud) {
    AtHosts(cloud);
    // Lists two hosts, so cluster listing becomes pending.
    AnswerHosts(cloud, 2);
  }
  void AtPortGroups(const std::string& cloud) {
    AtClusters(cloud);
    // Answers the cluster listing, so the port-group listing becomes pending.
    AnswerClusters(cloud);
  }
  // The several-clouds inventory (hosts in a cluster, port groups in the datacenter), with the
  // monitors started.
  void Discovered(const std::string& cloud) {
    // Uses the fixture's full-answer helpers rather than the stepwise stops above, ending with
    // every phase answered.
    Validate(Request(cloud));
    AnswerValidation(cloud);
    AnswerPhases(cloud);
  }

  // Refuses the pending GetHosts with bad credentials. The ASSERT fails the case if no GetHosts is
  // pending. The same answer is used by two cases, each checking a different event it raises.
  void RefuseHosts(const std::string&) {
    ASSERT_TRUE(mgr_.Answer<VIGetHostRsp>("GetHosts", [](VIGetHostRsp* r) {
      r->set_status(CORVEL_BAD_CREDENTIALS);
      r->set_status_string("session expired");
    }));
  }
  void RefuseLogin(const std::string& cloud) {
    // Validation with a wrong password for kUrl; the answer carries no datacenter uuid.
    Validate(Request(cloud, kUrl, "wrong-pw"));
    AnswerValidate(CORVEL_BAD_CREDENTIALS, "", "Cannot complete login");
  }
  // A host connectivity check whose answer names both hosts unreachable (host-11 first) and
  // refuses the account.
  void HostsUnreachable(const std::string& cloud) {
    // Starts the host connectivity check. It goes to the vCenter manager as a pending
    // CheckHostReachability, which is answered next.
    service_->SysconfChangeCheckHostConnectivity();
    ASSERT_TRUE(mgr_.Answer<HostReachabilityRsp>("CheckHostReachability",
                                                 [&](HostReachabilityRsp* r) {
      r->set_status(CORVEL_BAD_CREDENTIALS);
      r->set_status_string("Permission denied");
      r->set_vcenter_access_ok(false);
      // host-11 comes first, so the expected host_name order in ESX_HOST_UNREACHABLE follows the
      // answer, not the host ids.
      for (const char* mor : {"host-11", "host-10"}) {
        HostAccess* h = r->add_hosts();
        h->set_host_uuid(Id(mor, cloud));
        h->set_reachable(false);
      }
    }));
    // Lets the service process the answer and raise its events before the check in Run.
    Drain(io_);
  }
  // An SE group naming host-10, the cluster and the management network of `cloud`.
  static void StoreSeGroup(const std::string& cloud) {
    ServiceEngineGroup group;
    // This uuid is the obj_uuid that group_event expects.
    group.set_uuid("serviceenginegroup-" + cloud);
    group.set_name("group of " + cloud);
    // host-10, the cluster and the management network are exactly the objects whose removal the
    // group cases notify.
    group.mutable_vcenter_hosts()->add_host_uuids(Id("host-10", cloud));
    group.mutable_vcenter_clusters()->add_cluster_uuids(Id(kClusterMor, cloud));
    group.set_mgmt_network_uuid(Id(kMgmtMor, cloud));
    corvel_test::PutConfig(group, group.uuid());
  }

  // Counts every key in `table`, whatever cloud the rows belong to.
  static size_t KeysIn(const std::string& table) {
    std::vector<std::pair<std::string, std::string>> keys;
    Datastore::g_db_->GetAll(table, &keys, 0);
    return keys.size();
  }
};

TEST_F(EventFieldsTest, DiscoveryAndValidationEventsNameTheCloudAndWhatWasFound) {
  // Member functions wrapped as lambdas so they fit the Case function slots.
  auto validated = [this](const std::string& c) { Validated(c); };
  auto at_hosts = [this](const std::string& c) { AtHosts(c); };
  auto refuse_hosts = [this](const std::string& c) { RefuseHosts(c); };
  auto refuse_login = [this](const std::string& c) { RefuseLogin(c); };
  // Returns a `want` factory. For example, summary(VINFRA_DISC_HOST, "num_hosts: 2") on cloud-h
  // expects "disc_summary { vcenter: 'cloud-h' num_hosts: 2 }".
  auto summary = [](EventId id, const std::string& counts) {
    return [id, counts](const std::string& cloud) {
      return WantEvent{id, "disc_summary { vcenter: '" + cloud + "' " + counts + " }"};
    };
  };
  const std::vector<Case> cases = {
      // Progress names the cloud (not the vCenter address) and counts what the phase listed.
      {"hosts listed", "cloud-h", at_hosts, [&](const std::string& c) { AnswerHosts(c, 2); },
       summary(VINFRA_DISC_HOST, "num_hosts: 2")},
      {"clusters listed", "cloud-c", [&](const std::string& c) { AtClusters(c); },
       [&](const std::string& c) { AnswerClusters(c); },
       summary(VINFRA_DISC_CLUSTER, "num_clusters: 1")},
      {"port groups listed", "cloud-n", [&](const std::string& c) { AtPortGroups(c); },
       [&](const std::string& c) { AnswerPGs(c); }, summary(VINFRA_DISC_NW, "num_nws: 3")},
      // Completion carries the datacenter's counts at the end of the first VM resync.
      {"discovery complete", "cloud-d",
       [&](const std::string& c) { DiscoverToVmPhase(c); },
       [&](const std::string& c) {
         // The first VM resync brings two VMs, which gives num_vms: 2 in the completion summary;
         // the other counts come from the earlier phases.
         NotifyVms(c, {VmEntry(c, "vm-20"), VmEntry(c, "vm-21")}, true, false);
       },
       summary(VINFRA_DISC_COMPLETE,
               "num_dcs: 1 num_hosts: 2 num_clusters: 1 num_vms: 2 num_nws: 3")},
      {"phase failed", "cloud-f", at_hosts, refuse_hosts,
       [](const std::string& c) {
         // The failure names the cloud and the phase ('Hosts') that failed.
         return WantEvent{VINFRA_DISC_FAILURE,
                          "vcenter_disc_failure { vcenter: '" + c + "' state: 'Hosts' }"};
       }},
      {"phase refused the account", "cloud-g", at_hosts, refuse_hosts,
       [](const std::string&) {
         // The audit event uses the fixture's account and address, not the cloud name.
         return WantEvent{AUDIT_COMPLIANCE_EVENT, AuditDetails(kUser, kUrl, "session expired")};
       }},
      // The datacenter's networks pass the yellow mark: counted with those already discovered.
      {"network count near the limit", "cloud-l", validated,
       [&](const std::string& c) {
         std::vector<std::string> nws;
         // 3600 port groups for one datacenter; the event's `current` equals this count.
         for (int i = 0; i < 3600; ++i) nws.push_back("dvportgroup-" + std::to_string(i) + "-" + c);
         AnswerDcDetails(c, nws);
       },
       [](const std::string&) {
         return WantEvent{VCENTER_NETWQRK_OBJECT_LIMIT_REACHED,
                          "vcenter_network_limit { current: 3600 limit: 7168 "
                          "additional_reason: ' Reaching cut off threshold of 5376' }"};
       }},
      // No host listed: the stored ones are kept and the role event counts the whole table.
      {"no host listed", "cloud-r",
       [&](const std::string& c) {
         // One stored host belongs to this cloud and one to another cloud, so the expected count
         // covers more than this cloud's rows.
         CorvelHostRuntime mine = Host(c, "host-77");
         mine.set_cloud_uuid(c);
         CorvelHostRuntime other = Host("cloud-elsewhere", "host-78");
         other.set_cloud_uuid("cloud-elsewhere");
         Put({&mine, &other});
         // Stored before reaching the host step, so the rows are present when the empty listing
         // arrives.
         at_hosts(c);
       },
       [&](const std::string& c) { AnswerHosts(c, 0); },
       [&](const std::string&) {
         // previous_count is read while both stored hosts are present, because `want` runs before
         // AnswerHosts(c, 0).
         WantEvent w{VCENTER_USER_ROLE_CHANGE,
                     "vcenter_details { vcenter: 'vc.example' user: 'admin@vc' "
                     "vcenter_object: 'Host' previous_count: " +
                         std::to_string(KeysIn(CorvelTable<CorvelHostRuntime>())) + " }"};
         // Unlike the default WantEvent, this event carries the tenant "admin".
         w.tenant = "admin";
         return w;
       }},
      {"login refused at validation", "cloud-b", nullptr, refuse_login,
       [](const std::string&) {
         // Names the vCenter and the account by fixed values, so the same text holds for any
         // cloud.
         return WantEvent{VCENTER_BAD_CREDENTIALS,
                          "vcenter_details { vcenter: 'vc.example' name: 'admin@vc' }"};
       }},
      {"login refused at validation, audit", "cloud-a", nullptr, refuse_login,
       [](const std::string&) {
         // The same refused validation as the previous case, checked for its second event.
         return WantEvent{AUDIT_COMPLIANCE_EVENT,
                          AuditDetails(kUser, kUrl, "Cannot complete login")};
       }},
  };
  Run(cases);
}

TEST_F(EventFieldsTest, NotificationAndConnectivityEventsNameTheObjectAndTheVcenter) {
  auto discovered = [this](const std::string& c) { Discovered(c); };
  auto hosts_unreachable = [this](const std::string& c) { HostsUnreachable(c); };
  // Captures by reference so Discovered and StoreSeGroup are reached through this fixture.
  auto discovered_with_group = [&](const std::string& c) {
    Discovered(c);
    StoreSeGroup(c);
  };
  // Discovery completed (so connected), and the cloud's configuration named.
  auto complete = [&](const std::string& c) {
    // Runs discovery to completion and stores a configuration whose name the connectivity events
    // expect.
    DiscoverCloud(c);
    StoreCloudConfig(c, "Cloud " + c, "https://" + c + ".example/sdk");
  };
  // The expected vCenter field combines the record address with the datacenter name, and `cloud`
  // is the configured name "Cloud <c>".
  auto connectivity = [](EventId id) {
    return [id](const std::string& c) {
      return WantEvent{id, "vcenter_connectivity_status { vcenter: 'vc.example-DC1' "
                           "datacenter: 'DC1' cloud: 'Cloud " + c + "' }"};
    };
  };
  // SE-group events: on the group; the removed object's uuid comes first, then the cloud.
  auto group_event = [](EventId id, const std::string& mor) {
    // For cloud-h and host-10, this expects vcenter: Id("host-10", "cloud-h") and obj_name:
    // 'cloud-h'.
    return [id, mor](const std::string& c) {
      WantEvent w{id, "vcenter_obj_delete_details { vcenter: '" + Id(mor, c) + "' obj_name: '" +
                          c + "' }"};
      // The event is raised on the SE group stored by StoreSeGroup, not on the controller cluster.
      w.obj_type = SERVICEENGINEGROUP;
      w.obj_uuid = "serviceenginegroup-" + c;
      return w;
    };
  };
  const std::vector<Case> cases = {
      {"host of an SE group removed", "cloud-h", discovered_with_group,
       [&](const std::string& c) {
         // A DELETE "leave" notification for the group's host.
         NotifyResources(c, HostNotif(Host(c, "host-10"), "leave", "DELETE"));
       },
       group_event(SE_GROUP_HOST_DEL, "host-10")},
      {"cluster of an SE group removed", "cloud-c", discovered_with_group,
       [&](const std::string& c) {
         NotifyResources(c, ClusterNotif(Cluster(c), "leave", "DELETE"));
       },
       group_event(SE_GROUP_CLUSTER_DEL, kClusterMor)},
      {"management network of an SE group removed", "cloud-m", discovered_with_group,
       [&](const std::string& c) {
         // The same notification as the "cloud-w" case; here the stored group turns it into a
         // group event.
         NotifyResources(c, PGNotif(PG(c, kMgmtMor, "Mgmt"), "leave", "DELETE"));
       },
       group_event(SE_GROUP_MGMT_NW_DEL, kMgmtMor)},
      {"the cloud's management network removed", "cloud-w", discovered,
       [&](const std::string& c) {
         // Without an SE group, removing the management network raises the cloud-level event.
         NotifyResources(c, PGNotif(PG(c, kMgmtMor, "Mgmt"), "leave", "DELETE"));
       },
       [](const std::string& c) {
         // Here the fields are the other way round from the group events: vcenter holds the cloud
         // and obj_name holds the network's id.
         return WantEvent{MGMT_NW_DEL, "vcenter_obj_delete_details { vcenter: '" + c +
                                           "' obj_name: '" + Id(kMgmtMor, c) + "' }"};
       }},
      {"the cloud's datacenter removed", "cloud-x", discovered,
       [&](const std::string& c) { NotifyResources(c, DcNotif(kDcMor, "DC1", "leave")); },
       [](const std::string& c) {
         // Names the datacenter by its name, DC1, not by its managed-object id.
         return WantEvent{DISCOVERY_DATACENTER_DEL,
                          "vcenter_obj_delete_details { vcenter: '" + c + "' obj_name: 'DC1' }"};
       }},
      // The address is the cloud configuration's.
      {"management network renamed", "cloud-r",
       [&](const std::string& c) {
         Discovered(c);
         // This URL differs from kUrl, so the expected event shows which address source is used.
         StoreCloudConfig(c, "Cloud " + c, "https://vc-r.example/sdk");
       },
       [&](const std::string& c) {
         // An "enter" notification for the same network under a new name counts as a rename.
         NotifyResources(c, PGNotif(PG(c, kMgmtMor, "Mgmt-2"), "enter"));
       },
       [](const std::string&) {
         return WantEvent{MGMT_NW_NAME_CHANGED,
                          "mgmt_nw_change_details { vcenter: 'https://vc-r.example/sdk' "
                          "existing_nw: 'Mgmt' new_nw: 'Mgmt-2' }"};
       }},
      // On the host, naming the SEs on it; only the SE VMs of that host are related.
      {"host powered down", "cloud-p",
       [&](const std::string& c) {
         Discovered(c);
         // Two SE VMs of the same cloud on different hosts; only the one on host-10 should be
         // related.
         CorvelSEVMRuntime on_host;
         on_host.set_uuid("sevm-5-" + c);
         on_host.set_host_uuid(Id("host-10", c));
         on_host.set_cloud_uuid(c);
         CorvelSEVMRuntime elsewhere;
         elsewhere.set_uuid("sevm-6-" + c);
         elsewhere.set_host_uuid(Id("host-11", c));
         elsewhere.set_cloud_uuid(c);
         Put({&on_host, &elsewhere});
       },
       [&](const std::string& c) {
         CorvelHostRuntime off = Host(c, "host-10");
         // Only the power state changes; the notification is an "enter", not a removal.
         off.set_powerstate("poweredOff");
         NotifyResources(c, HostNotif(off, "enter"));
       },
       [](const std::string& c) {
         WantEvent w{ESX_HOST_POWERED_DOWN,
                     "vcenter_obj_delete_details { vcenter: 'vc.example' obj_name: "
                     "'esx-host-10' }"};
         w.obj_type = HOST;
         w.obj_uuid = Id("host-10", c);
         // The expected related uuid is "se-5-" + c.
         w.related = {"se-5-" + c};
         // Marked internal, unlike the default external event.
         w.internal = true;
         return w;
       }},
      // Connectivity names the vCenter record, the datacenter and the cloud by their names.
      {"connection lost", "cloud-l", complete,
       [&](const std::string& c) {
         // The same report as the next case, checked for the connectivity event.
         ReportConnection(c, false, CORVEL_BAD_CREDENTIALS, "Cannot complete login");
       },
       connectivity(VCENTER_CONNECTIVITY_FAIL)},
      {"connection lost for credentials, audit", "cloud-k", complete,
       [&](const std::string& c) {
         ReportConnection(c, false, CORVEL_BAD_CREDENTIALS, "Cannot complete login");
       },
       [](const std::string&) {
         return WantEvent{AUDIT_COMPLIANCE_EVENT,
                          AuditDetails(kUser, kUrl, "Cannot complete login")};
       }},
      {"connection back", "cloud-u",
       [&](const std::string& c) {
         complete(c);
         // Dropping the connection first makes the report in `raise` a recovery; the events from
         // this drop are cleared.
         ReportConnection(c, false, CORVEL_CONN_FAILURE, "unreachable");
       },
       [&](const std::string& c) { ReportConnection(c, true, CORVEL_SUCCESS, ""); },
       connectivity(VCENTER_CONNECTIVITY_SUCCESS)},
      // Unreachable hosts are named in the order of the answer; the vCenter by its record name.
      {"hosts unreachable", "cloud-t", discovered, hosts_unreachable,
       [](const std::string&) {
         // The vCenter is named by its record name with the datacenter.
         return WantEvent{ESX_HOST_UNREACHABLE,
                          "cntlr_host_list_details { vcenter: 'vc.example-DC1' "
                          "host_name: 'esx-host-11' host_name: 'esx-host-10' }"};
       }},
      {"host check refused the account", "cloud-s", discovered, hosts_unreachable,
       [](const std::string&) {
         // The same check answer as "hosts unreachable", checked for the bad-credentials event.
         return WantEvent{VCENTER_BAD_CREDENTIALS,
                          "vcenter_details { vcenter: 'vc.example' name: 'admin@vc' }"};
       }},
      {"host check refused the account, audit", "cloud-q", discovered, hosts_unreachable,
       [](const std::string&) {
         // The audit reason is the status string of the check's answer.
         return WantEvent{AUDIT_COMPLIANCE_EVENT, AuditDetails(kUser, kUrl, "Permission denied")};
       }},
  };
  Run(cases);
}

// ---------------------------------------------------------------------------------------------
// The login check of the diagnostic service

class LoginEventFieldsTest : public corvel_test::CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    // The controller cluster must be known before any event is raised, because events default to
    // it as their object.
    corvel_test::KnowControllerCluster(service_.get());
    AddCloud();
  }
  // Sends the login check for the fixture's cloud; it stays pending at the vCenter manager until a
  // case's outcome answers or fails it.
  void Verify() {
    RPCRequest req;
    req.mutable_action_params()->mutable_vcenter_login()->set_cloud_uuid(corvel_test::kCliCloud);
    Serve(&CorvelCliServiceImpl::Verifylogin, req);
  }
  // Answers the pending check as the vCenter manager does, echoing the login it was sent.
  void Answer(CORVEL_STATUS status, const std::string& text = "") {
    ASSERT_TRUE(mgr_.Answer<VcenterLoginRsp>("VerifyLogin", [&](VcenterLoginRsp* rsp) {
      // Reads the login the service sent, so the answer can echo it.
      const auto& sent = mgr_.RequestOf<VcenterLogin>(mgr_.Pending("VerifyLogin"));
      rsp->set_status(status);
      rsp->set_status_string(text);
      // This name appears only in the version-not-supported event's vcenter_name.
      rsp->set_vcenter_name("vcenter-7");
      *rsp->mutable_login() = sent;
      // Echoes the start timestamp from the request, so the elapsed time runs from when the check
      // was sent.
      rsp->set_start_ts(sent.start_ts());
    }));
  }
};

// Each case sends a fresh check and resolves it one way; no cloud is removed between cases.
TEST_F(LoginEventFieldsTest, EachOutcomeNamesTheVcenterTriedAndTheUser) {
  struct LoginCase {
    const char* name;
    std::function<void()> outcome;
    WantEvent want;
  };
  WantEvent slow{VCENTER_ACCESS_SLOW, "vcenter_details { vcenter: 'vc.example' }"};
  // Only the slow-login event carries a tenant.
  slow.tenant = "admin";
  const LoginCase cases[] = {
      {"no answer", [&] { ASSERT_TRUE(FailWith("VerifyLogin", SYSERR_RPC_TIMED_OUT)); },
       {VCENTER_ADDRESS_ERROR, "vcenter_details { vcenter: 'vc.example' }"}},
      {"bad password", [&] { Answer(CORVEL_BAD_CREDENTIALS, "Cannot complete login"); },
       {VCENTER_BAD_CREDENTIALS, "vcenter_details { vcenter: 'vc.example' name: 'admin@vc' }"}},
      {"bad password, audit", [&] { Answer(CORVEL_BAD_CREDENTIALS, "Cannot complete login"); },
       {AUDIT_COMPLIANCE_EVENT, AuditDetails(kUser, kUrl, "Cannot complete login")}},
      {"old version", [&] { Answer(CORVEL_VCENTER_VERSION); },
       {VCENTER_VERSION_NOT_SUPPORTED,
        "vcenter_details { vcenter: 'vc.example' name: 'admin@vc' vcenter_name: 'vcenter-7' }"}},
      {"slow login",
       [&] {
         // Advances the clock by 12 seconds before answering, so the successful login is reported
         // as slow.
         AdvanceSeconds(12);
         Answer(CORVEL_SUCCESS);
       },
       slow},
  };
  // ClearTail before each Verify keeps events from earlier cases out of the count.
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventSink::Get().ClearTail();
    Verify();
    c.outcome();
    ExpectOneEvent(c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// SE VM calls refused for the account

class SeEventFieldsTest : public corvel_test::SeRoadFixture {
 protected:
  // Adds the SE cloud with host-1 and SE VM se-1, which the deletion and address calls refer to.
  void SetUp() override {
    SeRoadFixture::SetUp();
    corvel_test::KnowControllerCluster(service_.get());
    AddCloud();
    CorvelHostRuntime host = Host("host-1");
    CorvelSEVMRuntime se = SeVm("1", "host-1", 1);
    Put({&host, &se});
  }
};

TEST_F(SeEventFieldsTest, RefusedCallsRaiseTheAuditEventWithTheCloudsAccount) {
  using CreateCall = corvel_test::ServedCall<VICreateSEReq, VICreateSERsp>;
  using DeleteCall = corvel_test::ServedCall<VIDeleteSEReq, VIDeleteSERsp>;
  using IpCall = corvel_test::ServedCall<VISetMgmtIpSEReq, VISetMgmtIpSERsp>;
  struct SeCase {
    const char* name;
    std::function<void()> raise;
    std::string url;
    std::string reason;
  };
  // Each case raises the audit event through a different SE VM call answered with a refusal.
  const SeCase cases[] = {
      // The address is the one the vCenter manager's answer names.
      {"creation",
       [&] {
         // NewCall provides request and response storage that outlives the asynchronous call;
         // Done(call) completes it.
         CreateCall* call = NewCall<VICreateSEReq, VICreateSERsp>();
         call->request.set_cloud_uuid(corvel_test::kSeCloud);
         call->request.set_cookie("ck-1");
         call->request.mutable_se_params()->set_sevm_name("se-new");
         call->request.mutable_se_params()->set_vcenter_host("host-1");
         service_->VICreateSE(nullptr, &call->request, &call->response, Done(call));
         // The answer names its own vCenter URL, and that URL, not kSeUrl, is the one the event
         // should carry.
         ASSERT_TRUE(mgr_.Answer<VICreateSEVMRsp>("CreateSEVM", [](VICreateSEVMRsp* r) {
           r->set_status(CORVEL_BAD_CREDENTIALS);
           r->set_status_string("login refused");
           r->set_cloud_uuid(corvel_test::kSeCloud);
           r->set_vcenter_url("https://vc.se.example/sdk");
         }));
       },
       "https://vc.se.example/sdk", "login refused"},
      // The address is the cloud's.
      {"deletion",
       [&] {
         DeleteCall* call = NewCall<VIDeleteSEReq, VIDeleteSERsp>();
         call->request.set_sevm_uuid("se-1");
         call->request.set_segroup_uuid("seg-1");
         call->request.set_cloud_uuid(corvel_test::kSeCloud);
         service_->VIDeleteSE(nullptr, &call->request, &call->response, Done(call));
         ASSERT_TRUE(mgr_.Answer<VIDeleteSEVMRsp>("DeleteSEVM", [](VIDeleteSEVMRsp* r) {
           // AUTHENTICATION_FAILURE also leads to the audit event, with the cloud's URL as its
           // subject.
           r->set_status(AUTHENTICATION_FAILURE);
           r->set_status_string("bad login");
         }));
       },
       corvel_test::kSeUrl, "bad login"},
      {"management address",
       [&] {
         IpCall* call = NewCall<VISetMgmtIpSEReq, VISetMgmtIpSERsp>();
         call->request.set_cloud_uuid(corvel_test::kSeCloud);
         call->request.set_sevm_uuid("se-1");
         call->request.set_rm_cookie("ck-2");
         service_->VISetMgmtIpSE(nullptr, &call->request, &call->response, Done(call));
         // The answer names the SE VM and its host, matching the request and the stored host-1.
         ASSERT_TRUE(mgr_.Answer<VISetMgmtIpSEVMRsp>("SetMgmtIpSEVM", [](VISetMgmtIpSEVMRsp* r) {
           r->set_status(AUTHENTICATION_FAILURE);
           r->set_status_string("who are you");
           r->set_sevm_uuid("se-1");
           r->set_host_uuid(corvel_test::SeId("host-1"));
         }));
       },
       corvel_test::kSeUrl, "who are you"},
  };
  for (const SeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventSink::Get().ClearTail();
    c.raise();
    // Lets the service handle the manager's answer before the event tail is read.
    corvel_test::Drain(io_);
    // Every case expects the SE fixture's account; only the address and the reason differ.
    ExpectOneEvent({AUDIT_COMPLIANCE_EVENT, AuditDetails(corvel_test::kSeUser, c.url, c.reason)});
  }
}

}  // namespace
