package service

import (
	"context"
	"errors"
	"strings"
	"testing"
	"time"

	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/labtest"
	"kyv/vcmgr/records"
)

// template is the simulator's VM that the SE VMs of these tests are cloned from.
const template = "DC0_C0_RP0_VM0"

// count returns the number of VMs named name in the datacenter.
func (l *imageLab) count(t *testing.T, name string) int {
	t.Helper()
	list, err := find.NewFinder(l.sim.Admin.Client, true).VirtualMachineList(context.Background(), "/DC0/vm/"+name)
	var nf *find.NotFoundError
	if errors.As(err, &nf) {
		return 0
	}
	if err != nil {
		t.Fatal(err)
	}
	return len(list)
}

// cloneReq asks for SE VM name as a clone of the template VM, powered on.
func (l *imageLab) cloneReq(t *testing.T, name string) *pb.VICreateSEVMReq {
	req := l.request(t, name, "")
	req.VcenterSevmName = proto.String(template)
	return req
}

// An SE VM creation that fails anywhere makes nothing twice, answers the status of its cause,
// reports a lost link only for a failure to reach vCenter, and leaves either nothing or a VM
// that its answer names: one that failed to be configured is removed, one that was made but not
// powered on is kept, with its uuid in the answer.
func TestSEVMCreationFailures(t *testing.T) {
	for _, tc := range []struct {
		name     string
		arm      func(l *imageLab, t *testing.T)
		want     pb.VCENTER_MGR_STATUS
		wantVMs  int    // VMs of the name afterwards
		wantDown bool   // a lost link reported
		text     string // in the answer's text
	}{
		{"clone refused by vCenter (failed task)", func(l *imageLab, t *testing.T) {
			l.hook.FailTask("CloneVM_Task", &types.InsufficientDisksFault{})
		}, pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, 0, false, "InsufficientDisksFault"},
		{"clone refused by vCenter (SOAP fault)", func(l *imageLab, t *testing.T) {
			l.hook.Fail("CloneVM_Task", 1, labtest.Fault(&types.DuplicateName{}))
		}, pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, 0, false, "DuplicateName"},
		{"sizing refused after the clone: the clone is removed", func(l *imageLab, t *testing.T) {
			l.hook.FailTask("ReconfigVM_Task", &types.InvalidArgument{})
		}, pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, 0, false, "was removed"},
		{"sizing refused and the removal too: the clone is named", func(l *imageLab, t *testing.T) {
			l.hook.FailTask("ReconfigVM_Task", &types.InvalidArgument{})
			l.hook.FailTask("Destroy_Task", &types.InvalidState{})
		}, pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE, 1, false, "could not be removed and stays"},
		{"power-on refused after the clone: the SE VM is kept and named", func(l *imageLab, t *testing.T) {
			l.hook.FailTask("PowerOnVM_Task", &types.InsufficientMemoryResourcesFault{})
		}, pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_POWER_ON, 1, false, "was made but not powered on"},
		{"an unknown error at the power-on", func(l *imageLab, t *testing.T) {
			l.hook.Fail("PowerOnVM_Task", 1, errors.New("something odd"))
		}, pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAIL_POWER_ON, 1, false, "something odd"},
		{"connection lost at the power-on", func(l *imageLab, t *testing.T) {
			l.hook.Fail("PowerOnVM_Task", 1, labtest.ErrConnReset)
		}, pb.VCENTER_MGR_STATUS_SEVM_VCENTER_CONN_FAIL, 1, true, "was made but not powered on"},
		{"connection lost at the clone", func(l *imageLab, t *testing.T) {
			l.hook.Fail("CloneVM_Task", 1, labtest.ErrConnReset)
		}, pb.VCENTER_MGR_STATUS_SEVM_VCENTER_CONN_FAIL, 0, true, "cloning"},
		{"session ended from the side at the clone", func(l *imageLab, t *testing.T) {
			l.hook.Arm("CloneVM_Task", func() { l.sim.TerminateOthers(t) })
		}, pb.VCENTER_MGR_STATUS_SEVM_VCENTER_CONN_FAIL, 0, false, "NotAuthenticated"},
	} {
		t.Run(tc.name, func(t *testing.T) {
			l := startImageLab(t)
			req := l.cloneReq(t, "se-1")
			tc.arm(l, t)
			rsp := l.svc.createSEVM(context.Background(), req).(*pb.VICreateSEVMRsp)
			if rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_SE_CREATE_FAILURE || rsp.GetDetails() != tc.want ||
				!strings.Contains(rsp.GetStatusString(), tc.text) {
				t.Errorf("answer %v %v %q; want a failure %v saying %q", rsp.GetStatus(), rsp.GetDetails(), rsp.GetStatusString(), tc.want, tc.text)
			}
			if n := l.count(t, "se-1"); n != tc.wantVMs {
				t.Errorf("%d VMs named se-1, want %d", n, tc.wantVMs)
			}
			if n := l.hook.Calls("CloneVM_Task"); n != 1 {
				t.Errorf("%d clones, want 1", n)
			}
			if n := l.hook.Calls("PowerOnVM_Task"); n > 1 {
				t.Errorf("%d power-ons, want at most 1", n)
			}
			if downs := l.linkDowns(); (len(downs) > 0) != tc.wantDown {
				t.Errorf("link-down reports %q, want some: %v", downs, tc.wantDown)
			}
			if tc.wantVMs == 1 && tc.want != pb.VCENTER_MGR_STATUS_SEVM_CREATE_FAILURE {
				// The VM kept is the SE VM the answer names.
				vm := l.vms(t)["se-1"]
				if nics := records.NICs(vm); len(nics) == 0 || nics[0].MacAddress != rsp.GetSevmUuid() {
					t.Errorf("answer's uuid %q is not the kept VM's first MAC", rsp.GetSevmUuid())
				}
				if !strings.Contains(rsp.GetStatusString(), vm.Self.Value) {
					t.Errorf("answer %q does not name %s", rsp.GetStatusString(), vm.Self.Value)
				}
			}
		})
	}
}

// fullVMReads counts the reads of the VMs of a container view with their configurations: what
// an operation on one VM must not make.
func fullVMReads(h *labtest.Hook) func() int {
	n := 0
	h.Watch(func(method string, req soap.HasFault) {
		body, ok := req.(*methods.RetrievePropertiesExBody)
		if !ok {
			return
		}
		for _, spec := range body.Req.SpecSet {
			for _, ps := range spec.PropSet {
				for _, p := range ps.PathSet {
					if ps.Type == "VirtualMachine" && (p == "config.hardware.device" || p == "config.extraConfig") {
						n++
					}
				}
			}
		}
	})
	return func() int { return n }
}

// The operations on one VM (creating, preparing the SE image, changing a VM's address, vNICs,
// power, deleting it) never read every VM of the datacenter with its configuration.
func TestSingleVMOperationsReadOneVM(t *testing.T) {
	l := startImageLab(t)
	reads := fullVMReads(l.hook)
	ctx := context.Background()
	var (
		se *pb.VICreateSEVMRsp
		vm *mo.VirtualMachine // the cloned SE VM before its deletion
	)
	seMOR := func() string { return l.vms(t)["se-clone"].Self.Value }
	for _, op := range []struct {
		name string
		run  func() (ok bool, answer string)
	}{
		{"prepare the SE image", func() (bool, string) {
			rsp := l.prepare(t, "1.0", l.pkg)
			return rsp.GetStatus() == pb.CORVEL_STATUS_CORVEL_SUCCESS, rsp.GetStatusString()
		}},
		{"create an SE VM from the image", func() (bool, string) {
			rsp := l.create(t, "se-image", ovaPath(l.pkg))
			return rsp.GetStatus() == pb.CORVEL_STATUS_CORVEL_SUCCESS, rsp.GetStatusString()
		}},
		{"create an SE VM from the template VM", func() (bool, string) {
			se = l.svc.createSEVM(ctx, l.cloneReq(t, "se-clone")).(*pb.VICreateSEVMRsp)
			return se.GetStatus() == pb.CORVEL_STATUS_CORVEL_SUCCESS, se.GetStatusString()
		}},
		{"set the management address", func() (bool, string) {
			rsp := l.svc.setMgmtIP(true)(ctx, &pb.VISetMgmtIpSEVMReq{Admin: l.admin(), SevmMor: proto.String(seMOR()),
				VnicMacs: []string{se.GetSevmUuid()}, IpParams: &pb.VISeVmIpConfParams{MgmtIp: &pb.IpAddrPrefix{
					IpAddr: &pb.IpAddr{Addr: proto.String("10.1.1.5")}, Mask: proto.Int32(24)}}}).(*pb.VISetMgmtIpSEVMRsp)
			return rsp.GetStatus() == pb.VCENTER_MGR_STATUS_SEVM_SUCCESS, rsp.GetStatusString()
		}},
		{"move a vNIC to another port group", func() (bool, string) {
			rsp := l.svc.setVnicNw(ctx, &pb.VISetvNicNwReq{VcenterAdmin: l.admin(), CloudUuid: proto.String("c1"),
				DcUuid: proto.String("DC0"), VcenterSevmMor: proto.String(seMOR()), VcenterVnicInfo: []*pb.VIvNicNetworkInfo{{
					MacAddr: proto.String(se.GetSevmUuid()), NetworkName: proto.String("DC0_DVPG1"), Connected: proto.Bool(true)}}}).(*pb.VISetvNicNwRsp)
			return rsp.GetStatus() == pb.VCENTER_MGR_STATUS_SEVM_SUCCESS, rsp.GetStatusString()
		}},
		{"power the SE VM off", func() (bool, string) {
			rsp := l.svc.changePower(ctx, &pb.VIVMPowerChangeReq{Admin: l.admin(), VmMor: proto.String(seMOR()),
				PowerChangeAction: proto.String("off")}).(*pb.VIVMPowerChangeRsp)
			return rsp.GetStatus() == pb.CORVEL_STATUS_CORVEL_SUCCESS, rsp.GetStatus().String()
		}},
		{"delete an SE VM by name", func() (bool, string) {
			rsp := l.svc.deleteSEVM(ctx, &pb.VIDeleteSEVMReq{Admin: l.admin(), CloudUuid: proto.String("c1"),
				Datacenter: proto.String("DC0"), SevmName: proto.String("se-image")}).(*pb.VIDeleteSEVMRsp)
			return rsp.GetStatus() == pb.VCENTER_MGR_STATUS_SEVM_SUCCESS, rsp.GetStatusString()
		}},
		{"delete an SE VM by reference", func() (bool, string) {
			mor := seMOR()
			vm = l.vms(t)["se-clone"]
			rsp := l.svc.deleteSEVM(ctx, &pb.VIDeleteSEVMReq{Admin: l.admin(), CloudUuid: proto.String("c1"),
				Datacenter: proto.String("DC0"), SevmMor: proto.String(mor)}).(*pb.VIDeleteSEVMRsp)
			return rsp.GetStatus() == pb.VCENTER_MGR_STATUS_SEVM_SUCCESS, rsp.GetStatusString()
		}},
	} {
		before := reads()
		if ok, answer := op.run(); !ok {
			t.Fatalf("%s: %s", op.name, answer)
		}
		if n := reads() - before; n != 0 {
			t.Errorf("%s read the datacenter's VMs with their configuration %d times", op.name, n)
		}
	}
	if ip, _ := records.ExtraConfig(vm, records.KeyMgmtIP); ip != "10.1.1.5/24" {
		t.Errorf("management address %q", ip)
	}
	if mor, _ := records.NICNetwork(records.NICs(vm)[0], nil); mor != l.pgMOR(t, "DC0_DVPG1") {
		t.Errorf("first vNIC on %q, want DC0_DVPG1", mor)
	}
	if l.count(t, "se-image")+l.count(t, "se-clone") != 0 {
		t.Errorf("a deleted SE VM is still there")
	}
}

func (l *imageLab) pgMOR(t *testing.T, name string) string {
	t.Helper()
	n, err := find.NewFinder(l.sim.Admin.Client, true).Network(context.Background(), "/DC0/network/"+name)
	if err != nil {
		t.Fatal(err)
	}
	return n.Reference().Value
}

// A call that vCenter does not answer ends at the call's deadline and is answered as vCenter
// out of reach, without a lost link.
func TestCallsEndAtTheirDeadline(t *testing.T) {
	l := startLab(t, Options{CallTimeout: 200 * time.Millisecond})
	l.hook.Stall("RetrievePropertiesEx")
	payload, err := proto.Marshal(&pb.RetrieveVcenterDatastoreReq{Admin: l.admin(), CloudUuid: proto.String("c1"),
		Datacenter: proto.String("DC0")})
	if err != nil {
		t.Fatal(err)
	}
	index := l.svc.desc.Methods().ByName("GetDatastores").Index()
	out, status, text := l.svc.Call(context.Background(), int32(index), payload, false)
	if status != 0 {
		t.Fatalf("call failed: %d %s", status, text)
	}
	var rsp pb.RetrieveVcenterDatastoreRsp
	if err := proto.Unmarshal(out, &rsp); err != nil {
		t.Fatal(err)
	}
	if rsp.GetStatus() != pb.CORVEL_STATUS_CORVEL_CONN_FAILURE || !strings.Contains(rsp.GetStatusString(), "before the call's deadline") {
		t.Errorf("answer %v %q, want a connection failure at the deadline", rsp.GetStatus(), rsp.GetStatusString())
	}
	if downs := l.linkDowns(); len(downs) > 0 {
		t.Errorf("link-down reports %q for a call past its deadline", downs)
	}
}
