// The diagnostic service's questions to the vCenter manager: what is asked, what each answer or
// failure leaves in the served call, and the events raised.
#include <gtest/gtest.h>

#include "controller/vinfra/corvel/corvel_cli_fixture.h"
#include "platform/common/common_utils.h"
#include "platform/svc/tcp/tcp_client_rpc_controller.h"

namespace {

using corvel_test::kCliCloud;
using corvel_test::kPassword;
using corvel_test::kUrl;
using corvel_test::kUser;
using QueryTest = corvel_test::CliFixture;

// These tests serve the CLI service's vCenter questions through the fixture, where each call to
// the vCenter manager stays pending in mgr_ until the test settles it. A test reads what was sent
// with Pending and RequestOf. It then answers with Answer or AnswerOk, or fails the call with
// FailWith. Last it checks the served call's completed count, rpc_status, error_message and
// resource, plus any events raised. Manager errors, transport failures and an unknown cloud each
// leave a different mark, and an unknown cloud is answered at once without asking the manager.
TEST_F(QueryTest, FoldersAndDatastoresAreAskedWithTheCloudsAccount) {
  AddCloud();
  // The read stays open until the pending GetSubfolders call is answered; the folder comes from
  // the request's subfolder filter.
  auto* folders = Read(VISUBFOLDERS, [](RPCRequest* r) {
    r->set_uuid(kCliCloud);
    r->mutable_filter()->mutable_vi_subfolder_filtler()->set_folder("vm/prod");
  });
  // The request carries the account stored by AddCloud (address, user, password) and its
  // datacenter UUID, not values from the CLI request.
  const auto& req = mgr_.RequestOf<RetrieveVcenterSubfoldersReq>(mgr_.Pending("GetSubfolders"));
  EXPECT_EQ(req.admin().vcenter_url(), kUrl);
  EXPECT_EQ(req.admin().name(), kUser);
  EXPECT_EQ(req.admin().password(), kPassword);
  EXPECT_EQ(req.datacenter(), corvel_test::kCliDcUuid);
  EXPECT_EQ(req.cloud_uuid(), kCliCloud);
  EXPECT_EQ(req.folder(), "vm/prod");
  // AnswerOk fails when no such call is pending, and ASSERT stops the test there.
  ASSERT_TRUE(AnswerOk("GetSubfolders", [](google::protobuf::Message* m) {
    auto* rsp = static_cast<RetrieveVcenterSubfoldersRsp*>(m);
    rsp->mutable_folder_info()->set_folder("vm/prod");
    rsp->mutable_folder_info()->add_subfolders()->set_name("web");
  }));
  // completed counts runs of the done closure, so 1 means the call was finished exactly once.
  EXPECT_EQ(folders->completed, 1);
  EXPECT_EQ(folders->response.rpc_status(), 0u);
  EXPECT_EQ(folders->response.resource().vi_subfolders(0).subfolders(0).name(), "web");

  auto* stores = Read(VIDATASTORE, [](RPCRequest* r) { r->set_uuid(kCliCloud); });
  // Here the manager answers, but with an error status: the response gets rpc_status 1, no
  // datastores, and a message built as "<status name>: <status_string>".
  ASSERT_TRUE(mgr_.Answer<RetrieveVcenterDatastoreRsp>("GetDatastores", [](auto* rsp) {
    rsp->set_status(CORVEL_BAD_CREDENTIALS);
    rsp->set_status_string("login refused");
  }));
  EXPECT_EQ(stores->completed, 1);
  EXPECT_EQ(stores->response.rpc_status(), 1u);
  EXPECT_EQ(stores->response.resource().vi_datastores_size(), 0);
  EXPECT_EQ(stores->response.error_message(), "CORVEL_BAD_CREDENTIALS: login refused");
  // A bad-credentials answer raises exactly one AUDIT_COMPLIANCE_EVENT.
  ASSERT_EQ(Events(AUDIT_COMPLIANCE_EVENT).size(), 1u);

  auto* lost = Read(VIDATASTORE, [](RPCRequest* r) { r->set_uuid(kCliCloud); });
  // A transport failure leaves only the error's name as the message, with no manager text after
  // it.
  ASSERT_TRUE(FailWith("GetDatastores", SYSERR_RPC_TIMED_OUT));
  EXPECT_EQ(lost->completed, 1);
  EXPECT_EQ(lost->response.rpc_status(), 1u);
  EXPECT_EQ(lost->response.error_message(), "SYSERR_RPC_TIMED_OUT");

  // A cloud that is not configured is finished at once with rpc_status 1, and GetSubfolders is not
  // called again, so the count stays as it was.
  const size_t asked = mgr_.Count("GetSubfolders");
  auto* unknown = Read(VISUBFOLDERS, [](RPCRequest* r) { r->set_uuid("cloud-none"); });
  EXPECT_EQ(unknown->completed, 1);
  EXPECT_EQ(unknown->response.rpc_status(), 1u);
  EXPECT_EQ(mgr_.Count("GetSubfolders"), asked);
}

TEST_F(QueryTest, ThePlainQueriesAnswerEvenAfterAFailedCall) {
  struct Case {
    KyvObjectType type;
    const char* method;
  };
  // Each of these reads sends bare VIAdminCredentials, not a cloud's stored account; no cloud is
  // added in this test.
  for (const Case& c : {Case{INTERESTEDVMS, "GetInterestedVMs"},
                        Case{INTERESTEDHOSTS, "GetInterestedHosts"},
                        Case{VCENTERSUPPORTEDCOUNTERS, "GetSupportedCounters"},
                        Case{SEVMCREATEPROGRESS, "GetSEVMCreateProgress"}}) {
    SCOPED_TRACE(c.method);
    auto* call = Read(c.type);
    const auto& admin = mgr_.RequestOf<VIAdminCredentials>(mgr_.Pending(c.method));
    EXPECT_EQ(admin.vcenter_url(), "0.0.0.0");
    EXPECT_EQ(admin.name(), "root");
    EXPECT_EQ(admin.password().size(), 6u);
    // Unlike the cloud queries above, a failed call here still completes with rpc_status 0 and
    // only puts the error name in error_message.
    ASSERT_TRUE(FailWith(c.method, SYSERR_RPC_TIMED_OUT));
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 0u);
    EXPECT_EQ(call->response.error_message(), "SYSERR_RPC_TIMED_OUT");  // why it is empty
  }
  // For ENTITYCOUNTERS the request UUID is passed as the managed object reference.
  auto* counters = Read(ENTITYCOUNTERS, [](RPCRequest* r) { r->set_uuid("vm-7"); });
  EXPECT_EQ(mgr_.RequestOf<VIRetrieveEntityCounterReq>(mgr_.Pending("GetEntityCounters")).mor(),
            "vm-7");
  // The manager's EntityCounters are copied into resource.entity_counters, and a success leaves
  // error_message empty.
  ASSERT_TRUE(mgr_.Answer<EntityCounters>("GetEntityCounters", [](EntityCounters* rsp) {
    rsp->set_mor("vm-7");
    rsp->add_counters()->set_value(42);
  }));
  EXPECT_EQ(counters->completed, 1);
  EXPECT_EQ(counters->response.error_message(), "");
  EXPECT_EQ(counters->response.resource().entity_counters(0).counters(0).value(), 42);
}

// ---------------------------------------------------------------------------------------------
// Login check

class LoginTest : public QueryTest {
 protected:
  // The check names only a cloud, so the service must take the address and account from the stored
  // cloud.
  corvel_test::CliCall<RPCRequest>* Verify(const std::string& cloud) {
    RPCRequest req;
    req.mutable_action_params()->mutable_vcenter_login()->set_cloud_uuid(cloud);
    return Serve(&CorvelCliServiceImpl::Verifylogin, req);
  }
  // Answers the pending login check as the vCenter manager does, echoing what was sent.
  void Answer(CORVEL_STATUS status) {
    // The response echoes the sent login and its start_ts; datacenters are listed only on success,
    // so the failure cases can check that none reaches the response.
    ASSERT_TRUE(mgr_.Answer<VcenterLoginRsp>("VerifyLogin", [&](VcenterLoginRsp* rsp) {
      const auto& sent = mgr_.RequestOf<VcenterLogin>(mgr_.Pending("VerifyLogin"));
      rsp->set_status(status);
      rsp->set_vcenter_name("vcenter-7");
      *rsp->mutable_login() = sent;
      rsp->set_start_ts(sent.start_ts());
      if (status == CORVEL_SUCCESS) {
        auto* dc = rsp->add_datacenters();
        dc->set_name("DC1");
        dc->set_managed_object_id("datacenter-2");
      }
    }));
  }
};

// Each outcome is checked for its rpc_status code, message and exact event sequence.
TEST_F(LoginTest, EachFailureHasItsCodeMessageAndEvents) {
  AddCloud();
  struct Case {
    const char* name;
    std::function<void()> outcome;
    uint64_t rpc_status;
    const char* message;
    std::vector<EventId> events;
  };
  // A timeout, a CORVEL_CONN_FAILURE answer and a lost link all map to 8800 with
  // VCENTER_ADDRESS_ERROR. Bad credentials give 8801 with the audit event first. A version
  // mismatch gives 8802.
  const Case cases[] = {
      {"no answer in time", [&] { ASSERT_TRUE(FailWith("VerifyLogin", SYSERR_RPC_TIMED_OUT)); },
       8800, "SYSERR_CORVEL_LOGIN_FAIL_NO_VCENTER", {VCENTER_ADDRESS_ERROR}},
      {"bad password", [&] { Answer(CORVEL_BAD_CREDENTIALS); }, 8801,
       "SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS",
       {AUDIT_COMPLIANCE_EVENT, VCENTER_BAD_CREDENTIALS}},
      {"old version", [&] { Answer(CORVEL_VCENTER_VERSION); }, 8802,
       "SYSERR_CORVEL_VCENTER_VERSION_MISMATCH", {VCENTER_VERSION_NOT_SUPPORTED}},
      {"unreachable", [&] { Answer(CORVEL_CONN_FAILURE); }, 8800,
       "SYSERR_CORVEL_LOGIN_FAIL_NO_VCENTER", {VCENTER_ADDRESS_ERROR}},
      {"lost link", [&] { ASSERT_TRUE(FailWith("VerifyLogin", SYSERR_RPC_CONN_DOWN)); }, 8800,
       "SYSERR_CORVEL_LOGIN_FAIL_NO_VCENTER", {VCENTER_ADDRESS_ERROR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tail is cleared first, so each case sees only the events it raised itself.
    EventSink::Get().ClearTail();
    auto* call = Verify(kCliCloud);
    const auto& sent = mgr_.RequestOf<VcenterLogin>(mgr_.Pending("VerifyLogin"));
    EXPECT_EQ(sent.vcenter_url(), kUrl);  // the stored account is tried
    EXPECT_EQ(sent.password(), kPassword);
    // The CLI call stays open until the manager's outcome is applied.
    EXPECT_EQ(call->completed, 0);
    c.outcome();
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), c.rpc_status);
    EXPECT_EQ(call->response.error_message(), c.message);
    EXPECT_EQ(call->response.resource().vcenter_dc_info_size(), 0);
    std::vector<EventId> raised;
    for (const EventLog& e : EventSink::Get().tail()) {
      raised.push_back(e.event_id());
      // No event raised may contain the stored password.
      EXPECT_EQ(e.ShortDebugString().find(kPassword), std::string::npos);
    }
    EXPECT_EQ(raised, c.events);
    // The events name the vCenter tried, also when nothing was answered.
    for (const EventLog& e : Events(VCENTER_ADDRESS_ERROR)) {
      EXPECT_NE(e.ShortDebugString().find(kUrl), std::string::npos);
    }
  }
}

TEST_F(LoginTest, ASuccessListsTheDatacentersAndASlowOneRaisesItsEvent) {
  AddCloud();
  // At 10 s no slow event is raised and at 12 s one is, so the limit lies above 10 s and at most
  // 12 s.
  for (int seconds : {10, 12}) {
    SCOPED_TRACE(seconds);
    EventSink::Get().ClearTail();
    auto* call = Verify(kCliCloud);
    // The fixture clock moves between sending the check and answering it.
    AdvanceSeconds(seconds);
    Answer(CORVEL_SUCCESS);
    EXPECT_EQ(call->completed, 1);
    EXPECT_EQ(call->response.rpc_status(), 0u);
    ASSERT_EQ(call->response.resource().vcenter_dc_info_size(), 1);
    EXPECT_EQ(call->response.resource().vcenter_dc_info(0).name(), "DC1");
    EXPECT_EQ(Events(VCENTER_ACCESS_SLOW).size(), seconds > 10 ? 1u : 0u);
  }
  // An armed slow-access fault makes a quick check slow, once.
  VIFaultInjection slow;
  slow.set_api(SLOW_VCENTER_ACCESS);
  slow.set_count(1);
  // A fault with count 1 makes the next check report slow once; the second pass expects no event.
  service_->InsertFault(slow);
  for (size_t expected : {1u, 0u}) {
    EventSink::Get().ClearTail();
    Verify(kCliCloud);
    Answer(CORVEL_SUCCESS);
    EXPECT_EQ(Events(VCENTER_ACCESS_SLOW).size(), expected);
  }
}

// Credentials typed in the request are sent as they are, with a start timestamp set.
TEST_F(LoginTest, TypedCredentialsAreTriedAndAnUnknownCloudIsNotAsked) {
  RPCRequest req;
  auto* login = req.mutable_action_params()->mutable_vcenter_login();
  login->set_vcenter_url("vc.other");
  login->set_username("ops");
  login->set_password("typed-pw");
  auto* call = Serve(&CorvelCliServiceImpl::Verifylogin, req);
  const auto& sent = mgr_.RequestOf<VcenterLogin>(mgr_.Pending("VerifyLogin"));
  EXPECT_EQ(sent.vcenter_url(), "vc.other");
  EXPECT_EQ(sent.username(), "ops");
  EXPECT_EQ(sent.password(), "typed-pw");
  EXPECT_GT(sent.start_ts(), 0u);
  Answer(CORVEL_SUCCESS);
  EXPECT_EQ(call->completed, 1);

  // For an unknown cloud the call completes at once with rpc_status 1, and the VerifyLogin count
  // stays at the one call made above.
  auto* unknown = Verify("cloud-none");
  EXPECT_EQ(unknown->completed, 1);
  EXPECT_EQ(unknown->response.rpc_status(), 1u);
  EXPECT_EQ(mgr_.Count("VerifyLogin"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Datacenter networks

TEST_F(QueryTest, DatacenterNetworksByCloudOrByAddressAndDatacenter) {
  AddCloud();
  RPCRequest by_cloud;
  by_cloud.mutable_action_params()->mutable_vi_retrieve_pg_names()->set_cloud_uuid(kCliCloud);
  // Asked by cloud, the service sends the datacenter name and gives the call a 60 s timeout.
  auto* call = Serve(&CorvelCliServiceImpl::Retrievevcenterdcnws, by_cloud);
  const auto* pending = mgr_.Pending("GetDCNetworks");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(mgr_.RequestOf<VIGetPGReq>(pending).datacenter(), corvel_test::kDc);  // the name
  EXPECT_EQ(static_cast<TcpClientRpcController*>(pending->controller)->timeout_in_sec(), 60);
  ASSERT_TRUE(mgr_.Answer<VIGetPGRsp>("GetDCNetworks", [](VIGetPGRsp* rsp) {
    rsp->set_status(CORVEL_SUCCESS);
    auto* pg = rsp->add_pg_list();
    pg->set_name("VM Network");
    pg->set_uuid("network-21-cloud-cli");
    pg->set_managed_object_id("network-21");
    pg->set_num_ports(8);
  }));
  EXPECT_EQ(call->completed, 1);
  EXPECT_EQ(call->response.rpc_status(), 0u);
  ASSERT_EQ(call->response.resource().vcenter_pg_names_size(), 1);
  EXPECT_EQ(call->response.resource().vcenter_pg_names(0).managed_object_id(), "network-21");

  RPCRequest by_address;
  auto* names = by_address.mutable_action_params()->mutable_vi_retrieve_pg_names();
  names->set_vcenter_url(kUrl);
  names->set_datacenter(corvel_test::kDc);
  names->set_username("ops");
  // Asked by address, datacenter and user, a transport failure gives the generic "SYSERR_FAILURE",
  // not the error's own name.
  auto* failed = Serve(&CorvelCliServiceImpl::Retrievevcenterdcnws, by_address);
  ASSERT_TRUE(FailWith("GetDCNetworks", SYSERR_RPC_TIMED_OUT));
  EXPECT_EQ(failed->completed, 1);
  EXPECT_EQ(failed->response.rpc_status(), 1u);
  EXPECT_EQ(failed->response.error_message(), "SYSERR_FAILURE");

  // An unknown datacenter name is refused without a call, so GetDCNetworks stays at 2.
  names->set_datacenter("DC-none");
  auto* unknown = Serve(&CorvelCliServiceImpl::Retrievevcenterdcnws, by_address);
  EXPECT_EQ(unknown->completed, 1);
  EXPECT_EQ(unknown->response.rpc_status(), 1u);
  EXPECT_EQ(mgr_.Count("GetDCNetworks"), 2u);
}

}  // namespace
