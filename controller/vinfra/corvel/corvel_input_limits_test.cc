// Bounds on vCenter data: the shared check, and objects over a bound refused wherever they enter
// (notifications, discovery answers, validation) with the rest applied.
#include "controller/vinfra/corvel/corvel_input_limits.h"

#include <gtest/gtest.h>

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

#include "controller/vinfra/corvel/corvel_discovery_fixture.h"

namespace {

using corvel_test::Contains;
using corvel_test::DcUuid;
using corvel_test::Drain;

// Collects the warning lines logged meanwhile.
class WarningLines : public google::LogSink {
 public:
  // The sink is registered for exactly the lifetime of this object. As a fixture member it is
  // built before SetUp runs, so it also catches warnings logged while the fixture discovers its
  // inventory.
  WarningLines() { google::AddLogSink(this); }
  ~WarningLines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t len) override {
    // Info lines are dropped, so Count and All see only lines at warning level or above, which is
    // the level refusals are logged at.
    if (severity < google::GLOG_WARNING) return;
    // glog calls send on whichever thread logs while a test thread may be reading, so every access
    // to lines_ takes mu_.
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message, len);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    // A line counts once however often `text` occurs in it. A count of 1 therefore means exactly
    // one logged line, which is what the refusal tests assert.
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Used as the failure message of the EXPECTs, so that a mismatch shows every warning that was
  // actually logged.
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The VM holds vnics × addresses_each guest addresses, all the same /24 on one port group. For
// example, 64 × 16 = 1024 sits exactly on both the vNIC bound and the per-object address bound.
CorvelVMRuntime VmWithVnics(int vnics, int addresses_each) {
  CorvelVMRuntime vm;
  vm.set_uuid("vm-5-cloud-a");
  vm.set_name("web");
  for (int i = 0; i < vnics; ++i) {
    CorvelGuestNicRuntime* nic = vm.add_guest_nic();
    nic->set_network_uuid("dvportgroup-20-cloud-a");
    for (int k = 0; k < addresses_each; ++k) {
      IpAddrPrefix* p = nic->add_guest_ip()->mutable_prefix();
      p->mutable_ip_addr()->set_addr("10.0.0.1");
      p->set_mask(24);
    }
  }
  return vm;
}

// One message per kind of field, each case setting a single field just inside or just outside its
// bound. In the escapes case, 74 characters plus "%2f%25%5c" make 83 bytes but 77 characters, so
// it passes.
TEST(CorvelCheckInputTest, EachKindOfFieldHasItsBound) {
  CorvelHostRuntime host;
  CorvelNWRuntime pg;
  VIVcenterStatus status;
  VIValidateVcenterReq req;
  const struct {
    const char* name;
    std::function<void()> set;
    const google::protobuf::Message* msg;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"name of 80 characters", [&] { pg.set_name(std::string(80, 'n')); }, &pg, ""},
      {"name of 81 characters", [&] { pg.set_name(std::string(81, 'n')); }, &pg,
       "name: 81 characters, over the limit of 80"},
      {"vSphere's escapes count as one character",
       [&] { pg.set_name(std::string(74, 'n') + "%2f%25%5c"); }, &pg, ""},
      {"UTF-8 counts characters, not bytes",
       [&] {
         // 80 two-byte sequences make 160 bytes, which would be over 80 if counted as bytes, but
         // are 80 characters and so accepted.
         std::string name;
         for (int i = 0; i < 80; ++i) name += "\xc3\xa9";
         pg.set_name(name);
       },
       &pg, ""},
      {"a newline", [&] { pg.set_name("a\nb"); }, &pg, "name: not UTF-8 text, or holds a control"},
      {"a C1 control", [&] { pg.set_name("a\xc2\x9b" "b"); }, &pg, "control character"},
      {"not UTF-8", [&] { pg.set_name("a\xff"); }, &pg, "not UTF-8"},
      {"host name of 255 characters", [&] { host.set_name(std::string(255, 'h')); }, &host, ""},
      {"host name of 256 characters", [&] { host.set_name(std::string(256, 'h')); }, &host,
       "name: 256 characters, over the limit of 255"},
      {"identifier of 256 bytes", [&] { host.set_uuid(std::string(256, 'u')); }, &host, ""},
      {"identifier of 257 bytes", [&] { host.set_uuid(std::string(257, 'u')); }, &host,
       "uuid: 257 bytes, over the limit of 256"},
      {"a reference in a list", [&] { host.add_network_uuids(std::string(300, 'r')); }, &host,
       "network_uuids[0]: 300 bytes"},
      {"text of 4096 bytes", [&] { status.set_status_string(std::string(4096, 't')); }, &status,
       ""},
      {"text of 4097 bytes", [&] { status.set_status_string(std::string(4097, 't')); }, &status,
       "status_string: 4097 bytes, over the limit of 4096"},
      {"a status message of several lines", [&] { status.set_status_string("a\n\tb\r\n"); },
       &status, ""},
      {"other controls in a status message", [&] { status.set_status_string("a\x1b[2J"); },
       &status, "status_string: not UTF-8 text, or holds a control character"},
      {"a line break in a path",
       [&] { req.set_vcenter_template_se_location("folder\nforged"); }, &req,
       "vcenter_template_se_location: not UTF-8 text"},
      {"a management network named by a long uuid",
       [&] { req.set_management_network("dvportgroup-1-" + std::string(150, 'c')); }, &req, ""},
      {"a password is refused without being quoted",
       [&] { req.mutable_admin()->set_password(std::string(300, 'P')); }, &req,
       "admin.password: 300 bytes, over the limit of 256"},
  };
  // The four messages are shared by all cases, so each is cleared before the case's setter runs;
  // otherwise a field set by an earlier case would still be present and could decide the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Clear();
    pg.Clear();
    status.Clear();
    req.Clear();
    c.set();
    const std::string why = CorvelCheckInput(*c.msg);
    // An empty refusal string marks a case that must be accepted, meaning CorvelCheckInput returns
    // exactly "".
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, "");
    } else {
      // The expected refusal is matched as a substring, so a case may give only the start of the
      // message (the field path) or a distinctive part of it.
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      // Only the password case fills a field with 'P'. A run of four of them in `why` would mean
      // the field's content was quoted; for every other case this check passes trivially.
      EXPECT_EQ(why.find("PPPP"), std::string::npos) << why;
    }
  }
}

TEST(CorvelCheckInputTest, VnicAndAddressListsAreBoundedBeforeTheyAreRead) {
  // 64 vNICs of 16 addresses each: at both bounds, hence accepted.
  EXPECT_EQ(CorvelCheckInput(VmWithVnics(64, 16)), "");  // 1024 addresses in all
  // 65 vNICs with no addresses at all: refused on the count of the list alone, with the whole
  // message compared.
  EXPECT_EQ(CorvelCheckInput(VmWithVnics(65, 0)), "guest_nic: 65 vNICs, over the limit of 64");
  // The address bound is per object, not per vNIC, so a single vNIC with 1025 addresses already
  // passes it.
  EXPECT_EQ(CorvelCheckInput(VmWithVnics(1, 1025)),
            "guest_nic[0].guest_ip: over 1024 addresses in the object");
  CorvelVMRuntime over = VmWithVnics(64, 16);
  // One extra address on the last vNIC makes 1025 in all. The refusal names the list where the
  // running total first goes over, guest_nic[63].
  over.mutable_guest_nic(63)->add_guest_ip();
  EXPECT_EQ(CorvelCheckInput(over), "guest_nic[63].guest_ip: over 1024 addresses in the object");
  // A bad name inside a vNIC is named by its path.
  CorvelVMRuntime bad_nic = VmWithVnics(3, 0);
  // Shows that nested fields are reported with their index path, not just the field name.
  bad_nic.mutable_guest_nic(2)->set_network_name(std::string(81, 'p'));
  EXPECT_EQ(CorvelCheckInput(bad_nic),
            "guest_nic[2].network_name: 81 characters, over the limit of 80");
}

// Runs notifications, discovery answers and validations through the service with a stub vCenter
// manager. Discovery of "cloud-a" has reached its VM phase, so its datacenter, hosts and port
// groups already exist.
class InputLimitsTest : public corvel_test::DiscoveryFixture {
 protected:
  void SetUp() override {
    DiscoveryFixture::SetUp();
    DiscoverToVmPhase("cloud-a");
  }

  // Returns "" when the port group is missing; otherwise the whole record is serialized, so a
  // byte-for-byte comparison catches any change, such as a learned subnet or VM uuid.
  std::string Serialized(const std::string& pg_uuid) {
    auto pg = Get<CorvelNWRuntime>(pg_uuid);
    return pg == nullptr ? "" : pg->SerializeAsString();
  }

  // Fills in the vCenter url and datacenter of "cloud-a" so that only the per-object content
  // decides acceptance. The service is called with null controller and closure.
  void NotifyResources(VIGlobalResourceNotif msg) {
    msg.set_vcenter_url(corvel_test::kUrl);
    msg.set_dc_uuid(DcUuid("cloud-a"));
    VoidResponse rsp;
    service_->VIGlobalResourceNotification(nullptr, &msg, &rsp, nullptr);
  }

  WarningLines warnings_;
};

// One VM with 100,000 vNICs, each with an address in a /24 of its own, on one port group.
TEST_F(InputLimitsTest, AVmWithAHundredThousandVnicsIsRefusedAndTheRestOfTheBatchApplied) {
  const std::string pg_uuid = "dvportgroup-20-cloud-a";
  // Snapshot taken before the notification; it must be unchanged afterwards, proving that none of
  // the 100,000 subnets were learned.
  const std::string pg_before = Serialized(pg_uuid);
  ASSERT_NE(pg_before, "");
  VIVMNotif hostile = VmEntry("cloud-a", "vm-66");
  // vNIC i gets address 10.(i/256).(i%256).5 in a /24 of its own, e.g. i = 300 gives 10.1.44.5.
  // Were it stored, this VM alone would try to add 100,000 subnets to the port group.
  for (int i = 0; i < 100000; ++i) {
    CorvelGuestNicRuntime* nic = hostile.mutable_vm_info()->add_guest_nic();
    nic->set_mac_addr("00:50:56:" + std::to_string(i));
    nic->set_network_name("VM Network");
    nic->set_network_uuid(pg_uuid);
    IpAddrPrefix* p = nic->add_guest_ip()->mutable_prefix();
    p->mutable_ip_addr()->set_type(V4);
    p->mutable_ip_addr()->set_addr("10." + std::to_string(i / 256) + "." +
                                   std::to_string(i % 256) + ".5");
    p->set_mask(24);
  }
  // The hostile VM sits between two good ones, to show that the refusal is per object and the rest
  // of the batch still applies.
  NotifyVms("cloud-a", {VmEntry("cloud-a", "vm-65"), hostile, VmEntry("cloud-a", "vm-67")}, false,
            false);

  EXPECT_EQ(Get<CorvelVMRuntime>("vm-66-cloud-a"), nullptr);
  EXPECT_EQ(Serialized(pg_uuid), pg_before);
  // The refused VM is not linked from the datacenter record either, not just left out of the
  // store.
  EXPECT_FALSE(Contains(Get<CorvelDCRuntime>(DcUuid("cloud-a"))->vm_uuids(), "vm-66-cloud-a"));
  EXPECT_NE(Get<CorvelVMRuntime>("vm-65-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelVMRuntime>("vm-67-cloud-a"), nullptr);
  // The line names where it came from, the object's type, uuid and quoted name, then the field
  // path starting at the notification entry. The 100,000 is counted without any of the entries
  // being quoted.
  EXPECT_EQ(warnings_.Count("VM notification: refused CorvelVMRuntime vm-66-cloud-a "
                            "'vm-name-vm-66': vm_info.guest_nic: 100000 vNICs, over the limit "
                            "of 64"),
            1)
      << warnings_.All();
}

TEST_F(InputLimitsTest, ResourceNotificationsOverABoundAreRefusedOneByOne) {
  VIGlobalResourceNotif msg;
  auto add_host = [&](const std::string& mor, const std::string& name) {
    VIHostNotif* n = msg.add_host_notify_list();
    n->set_datacenter("datacenter-2");
    n->set_operation("enter");
    n->mutable_host_info()->set_uuid(mor + "-cloud-a");
    n->mutable_host_info()->set_managed_object_id(mor);
    n->mutable_host_info()->set_name(name);
  };
  // 300 characters is over the 255 allowed for host names.
  add_host("host-30", std::string(300, 'h'));
  add_host("host-31", "esx-31.example.test");
  auto add_pg = [&](const std::string& mor, const std::string& name) {
    VIPGNotif* n = msg.add_pg_notify_list();
    n->set_datacenter("datacenter-2");
    n->set_operation("enter");
    n->mutable_pg_info()->set_uuid(mor + "-cloud-a");
    n->mutable_pg_info()->set_managed_object_id(mor);
    n->mutable_pg_info()->set_name(name);
  };
  // The newline both breaks the text rule and, were it logged raw, would start a line that looks
  // like a log entry of its own.
  add_pg("dvportgroup-40", "pg\n2024-01-01 I forged line");
  add_pg("dvportgroup-41", "pg-41");
  VIDCNotif* dc = msg.add_dc_notify_list();
  dc->set_operation("enter");
  dc->mutable_dc_info()->set_managed_object_id("datacenter-9");
  // A datacenter name of 10000 characters, refused against the name bound of 80.
  dc->mutable_dc_info()->set_name(std::string(10000, 'd'));
  NotifyResources(msg);

  // Each refused object is missing while its well-formed neighbour of the same kind is stored.
  EXPECT_EQ(Get<CorvelHostRuntime>("host-30-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelHostRuntime>("host-31-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelNWRuntime>("dvportgroup-40-cloud-a"), nullptr);
  EXPECT_NE(Get<CorvelNWRuntime>("dvportgroup-41-cloud-a"), nullptr);
  EXPECT_EQ(Get<CorvelDCRuntime>("datacenter-9-cloud-a"), nullptr);
  auto dc_record = Get<CorvelDCRuntime>(DcUuid("cloud-a"));
  EXPECT_FALSE(Contains(dc_record->host_uuids(), "host-30-cloud-a"));
  EXPECT_FALSE(Contains(dc_record->nw_uuids(), "dvportgroup-40-cloud-a"));
  // The refusal names the object with its name escaped: nothing starts a line of its own.
  EXPECT_EQ(warnings_.Count("refused CorvelNWRuntime dvportgroup-40-cloud-a "
                            "'pg\\n2024-01-01 I forged line'"),
            1)
      << warnings_.All();
  // The forged text occurs in exactly one warning line, the refusal itself, so it never began a
  // line of its own.
  EXPECT_EQ(warnings_.Count("I forged line"), 1);
}

TEST_F(InputLimitsTest, DiscoveryAnswersKeepTheirGoodObjectsAndARefusedDatacenterIsAskedAgain) {
  Validate(Request("cloud-b"));
  AnswerValidate(CORVEL_SUCCESS, DcUuid("cloud-b"));
  // An 81-character datacenter name refuses the whole datacenter answer.
  ASSERT_TRUE(mgr_.Answer<VIGetDCDetailsRsp>("GetDCDetails", [&](VIGetDCDetailsRsp* r) {
    r->set_status(CORVEL_SUCCESS);
    r->mutable_dc_info()->set_uuid(DcUuid("cloud-b"));
    r->mutable_dc_info()->set_name(std::string(81, 'D'));
    r->mutable_dc_info()->set_managed_object_id("datacenter-2");
  }));
  Drain(io_);
  EXPECT_EQ(Get<CorvelDCRuntime>(DcUuid("cloud-b")), nullptr);
  // With no datacenter stored, discovery does not go on to ask for hosts.
  EXPECT_EQ(mgr_.Pending("GetHosts"), nullptr);
  AdvanceSeconds(20);  // the phase's retry
  // The same datacenter answered within bounds on the retry is stored, and discovery resumes.
  AnswerDcDetails("cloud-b", {});
  Drain(io_);
  ASSERT_NE(Get<CorvelDCRuntime>(DcUuid("cloud-b")), nullptr);

  ASSERT_TRUE(mgr_.Answer<VIGetHostRsp>("GetHosts", [&](VIGetHostRsp* r) {
    r->set_status(CORVEL_SUCCESS);
    for (const auto& [mor, name] : {std::pair<std::string, std::string>{"host-50", "esx-50"},
                                    {"host-51", std::string(2 << 20, 'x')}}) {
      CorvelHostRuntime* h = r->add_host_list();
      h->set_uuid(mor + "-cloud-b");
      h->set_managed_object_id(mor);
      h->set_name(name);
    }
  }));
  Drain(io_);
  EXPECT_NE(Get<CorvelHostRuntime>("host-50-cloud-b"), nullptr);
  EXPECT_EQ(Get<CorvelHostRuntime>("host-51-cloud-b"), nullptr);
  EXPECT_FALSE(Contains(Get<CorvelDCRuntime>(DcUuid("cloud-b"))->host_uuids(), "host-51-cloud-b"));
  // The refused host does not stop discovery: the next phase is asked for.
  EXPECT_NE(mgr_.Pending("GetClusters"), nullptr);  // discovery goes on
  EXPECT_EQ(warnings_.Count("discovery answer: refused CorvelHostRuntime host-51-cloud-b"), 1);
}

TEST_F(InputLimitsTest, AValidationWithAnOversizedFieldIsRefusedBeforeTheManagerIsAsked) {
  VIValidateVcenterReq req = Request("cloud-c");
  // Checked as a name, so the bound is 80 characters. The request fails before any vCenter record
  // is made or the manager is asked.
  req.set_datacenter(std::string(10000, 'd'));
  Served* served = Validate(req);
  Drain(io_);
  EXPECT_TRUE(served->answered);
  EXPECT_EQ(served->response.status(), CORVEL_FAILURE);
  EXPECT_EQ(served->response.response_string(),
            "refused: datacenter: 10000 characters, over the limit of 80");
  // Pending would show a ValidateVcenter request had one been sent to the stub manager.
  EXPECT_EQ(mgr_.Pending("ValidateVcenter"), nullptr);
  EXPECT_EQ(Vcenter("cloud-c"), nullptr);
}

TEST_F(InputLimitsTest, AValidationAnswerOverABoundFailsTheValidation) {
  Served* served = Validate(Request("cloud-d"));
  ASSERT_TRUE(mgr_.Answer<VIValidateVcenterRsp>("ValidateVcenter", [&](VIValidateVcenterRsp* r) {
    r->set_status(CORVEL_SUCCESS);
    r->set_discovery_dc_uuid(DcUuid("cloud-d"));
    // 5000 bytes against the text bound of 4096. The manager answered success, yet validation
    // fails.
    r->set_vcenter_name(std::string(5000, 'v'));
  }));
  Drain(io_);
  ASSERT_TRUE(served->answered);
  EXPECT_EQ(served->response.status(), CORVEL_FAILURE);
  EXPECT_EQ(served->response.response_string(),
            "the vCenter manager's answer was refused: vcenter_name: 5000 bytes, over the limit "
            "of 4096");
  EXPECT_EQ(Vcenter("cloud-d"), nullptr);
  // No datacenter details are asked for after a refused answer.
  EXPECT_EQ(mgr_.Pending("GetDCDetails"), nullptr);
}

TEST_F(InputLimitsTest, AConnectionStatusOverABoundChangesNothing) {
  // The serialized vCenter record before the status arrives; the refused status must leave it byte
  // for byte the same.
  const auto before = Vcenter("cloud-a")->SerializeAsString();
  VIVcenterStatus status;
  status.set_vcenter_url(corvel_test::kUrl);
  status.set_dc_uuid(DcUuid("cloud-a"));
  // A disconnect is reported here, so a status that got through would visibly change
  // vcenter_connected.
  status.set_connect_status(false);
  status.set_status(CORVEL_CONN_FAILURE);
  status.set_status_string(std::string(5000, 's'));
  VoidResponse rsp;
  service_->VIVcenterConnectStatus(nullptr, &status, &rsp, nullptr);
  Drain(io_);
  EXPECT_EQ(Vcenter("cloud-a")->SerializeAsString(), before);
  // The status is described by its quoted name only, since it carries no uuid of its own.
  EXPECT_EQ(warnings_.Count("vCenter connection status: refused VIVcenterStatus 'vc.example': "
                            "status_string: 5000 bytes, over the limit of 4096"),
            1)
      << warnings_.All();
  // A message of several lines is a message: taken.
  status.set_status_string("Cannot connect:\n\tconnection refused");
  // The same disconnect with a tab and line breaks in its message is within bounds, and so it is
  // applied.
  service_->VIVcenterConnectStatus(nullptr, &status, &rsp, nullptr);
  Drain(io_);
  EXPECT_FALSE(Vcenter("cloud-a")->vcenter_connected());
}

TEST_F(InputLimitsTest, APortGroupLearnsAtMostItsNumberOfSubnets) {
  const std::string pg_uuid = "network-21-cloud-a";
  // Two VMs whose addresses fall in more /24 subnets than a port group learns.
  auto vm_entry = [&](const std::string& mor, int first_subnet) {
    VIVMNotif e = VmEntry("cloud-a", mor);
    // Each VM has 64 vNICs × 10 addresses = 640, under the 1024 per object. Subnet numbers are
    // first_subnet + n*10 + k: 0 to 639 for vm-70 and 640 to 1279 for vm-71, so 1280 distinct
    // /24s.
    for (int n = 0; n < 64; ++n) {
      CorvelGuestNicRuntime* nic = e.mutable_vm_info()->add_guest_nic();
      nic->set_mac_addr(mor + ":" + std::to_string(n));
      nic->set_network_name("VM Network");
      nic->set_network_uuid(pg_uuid);
      for (int k = 0; k < 10; ++k) {
        const int subnet = first_subnet + n * 10 + k;
        IpAddrPrefix* p = nic->add_guest_ip()->mutable_prefix();
        p->mutable_ip_addr()->set_type(V4);
        p->mutable_ip_addr()->set_addr("10." + std::to_string(subnet / 256) + "." +
                                       std::to_string(subnet % 256) + ".9");
        p->set_mask(24);
      }
    }
    return e;
  };
  NotifyVms("cloud-a", {vm_entry("vm-70", 0), vm_entry("vm-71", 640)}, false, false);
  auto pg = Get<CorvelNWRuntime>(pg_uuid);
  ASSERT_NE(pg, nullptr);
  // The first 1024 of the 1280 subnets are learned.
  EXPECT_EQ(pg->ip_subnet_size(), kCorvelMaxSubnetsPerPortGroup);
  EXPECT_TRUE(Contains(pg->vm_uuids(), "vm-70-cloud-a"));
  EXPECT_TRUE(Contains(pg->vm_uuids(), "vm-71-cloud-a"));
  // 1280 − 1024 = 256 subnets of the second VM are not learned, yet both VMs are still linked to
  // the port group.
  EXPECT_EQ(warnings_.Count("Portgroup network-21-cloud-a holds 1024 learned subnets, the limit: "
                            "256 subnets of VM vm-71-cloud-a not learned"),
            1)
      << warnings_.All();
}

}  // namespace
