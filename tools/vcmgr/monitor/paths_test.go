package monitor

import (
	"reflect"
	"testing"

	"github.com/vmware/govmomi/vim25/types"

	"kyv/pb"
)

func nic(key int32, mac, pg string) *types.VirtualVmxnet3 {
	return &types.VirtualVmxnet3{VirtualVmxnet: types.VirtualVmxnet{VirtualEthernetCard: types.VirtualEthernetCard{
		VirtualDevice: types.VirtualDevice{Key: key, DeviceInfo: &types.Description{Label: "Network adapter"},
			Backing: &types.VirtualEthernetCardDistributedVirtualPortBackingInfo{
				Port: types.DistributedVirtualSwitchPortConnection{PortgroupKey: pg}},
			Connectable: &types.VirtualDeviceConnectInfo{Connected: true, StartConnected: true}},
		MacAddress: mac}}}
}

func assign(path string, val interface{}) types.PropertyChange {
	return types.PropertyChange{Name: path, Op: types.PropertyChangeOpAssign, Val: val}
}

func update(kind types.ObjectUpdateKind, ref types.ManagedObjectReference, changes ...types.PropertyChange) *types.UpdateSet {
	return &types.UpdateSet{FilterSet: []types.PropertyFilterUpdate{{ObjectSet: []types.ObjectUpdate{{Kind: kind, Obj: ref, ChangeSet: changes}}}}}
}

// A real vCenter reports changes inside a property by nested paths (a device by its key, an
// option by its key, a guest NIC by its position); each one reaches the VM's record.
func TestNestedPropertyChangesReachTheRecords(t *testing.T) {
	vmRef := types.ManagedObjectReference{Type: "VirtualMachine", Value: "vm-1"}
	st := newState()
	for _, set := range []*types.UpdateSet{
		update(types.ObjectUpdateKindEnter, types.ManagedObjectReference{Type: "DistributedVirtualPortgroup", Value: "dvportgroup-1"}, assign("name", "pg-one")),
		update(types.ObjectUpdateKindEnter, types.ManagedObjectReference{Type: "DistributedVirtualPortgroup", Value: "dvportgroup-2"}, assign("name", "pg-two")),
		update(types.ObjectUpdateKindEnter, vmRef,
			assign("name", "vm-one"),
			assign("runtime.powerState", types.VirtualMachinePowerStatePoweredOn),
			assign("config.hardware.numCPU", int32(1)),
			assign("config.hardware.device", types.ArrayOfVirtualDevice{VirtualDevice: []types.BaseVirtualDevice{nic(4000, "00:50:56:00:00:01", "dvportgroup-1")}}),
			assign("config.extraConfig", types.ArrayOfOptionValue{OptionValue: []types.BaseOptionValue{&types.OptionValue{Key: "guestinfo.other", Value: "1"}}}),
			assign("guest.net", types.ArrayOfGuestNicInfo{GuestNicInfo: []types.GuestNicInfo{{MacAddress: "00:50:56:00:00:01", IpAddress: []string{"10.0.0.1"}}}})),
	} {
		if _, stale, err := st.apply(set); err != nil || len(stale) > 0 {
			t.Fatalf("entering: %v, stale %v", err, stale)
		}
	}
	render := newRenderer(&mon{kind: VM, cloud: "c1", url: "vc", dcUUID: "datacenter-2-c1"}, "datacenter-2", st)

	for _, tc := range []struct {
		name    string
		changes []types.PropertyChange
		check   func(r *pb.CorvelVMRuntime) bool
	}{
		{"a vNIC moved to another port group through its backing",
			[]types.PropertyChange{assign("config.hardware.device[4000].backing", types.VirtualEthernetCardDistributedVirtualPortBackingInfo{
				Port: types.DistributedVirtualSwitchPortConnection{PortgroupKey: "dvportgroup-2"}})},
			func(r *pb.CorvelVMRuntime) bool {
				return r.GetGuestNic()[0].GetNetworkUuid() == "dvportgroup-2-c1" && r.GetGuestNic()[0].GetNetworkName() == "pg-two"
			}},
		{"a guest address changed inside the guest's NIC",
			[]types.PropertyChange{assign("guest.net[0].ipAddress", types.ArrayOfString{String: []string{"10.0.0.9"}})},
			func(r *pb.CorvelVMRuntime) bool {
				ips := r.GetGuestNic()[0].GetGuestIp()
				return len(ips) == 1 && ips[0].GetPrefix().GetIpAddr().GetAddr() == "10.0.0.9"
			}},
		{"an SE identity added as an option",
			[]types.PropertyChange{{Name: `config.extraConfig["guestinfo.kyv.internal"]`, Op: types.PropertyChangeOpAdd,
				Val: types.OptionValue{Key: "guestinfo.kyv.internal", Value: "KYVSETYPE:UNIFIED_ADMIN,KYVRMCOOKIE:ck-1"}}},
			func(r *pb.CorvelVMRuntime) bool {
				return r.GetVcenterVmType() == pb.VM_Type_VMTYPE_SE_VM && r.GetVcenterRmCookie() == "ck-1"
			}},
		{"an option's value changed",
			[]types.PropertyChange{assign(`config.extraConfig["guestinfo.kyv.internal"].value`, "KYVRMCOOKIE:ck-2")},
			func(r *pb.CorvelVMRuntime) bool { return r.GetVcenterRmCookie() == "ck-2" }},
		{"a vNIC added",
			[]types.PropertyChange{{Name: "config.hardware.device[4001]", Op: types.PropertyChangeOpAdd, Val: *nic(4001, "00:50:56:00:00:02", "dvportgroup-1")}},
			func(r *pb.CorvelVMRuntime) bool {
				return len(r.GetGuestNic()) == 2 && r.GetGuestNic()[1].GetMacAddr() == "00:50:56:00:00:02"
			}},
		{"a vNIC removed",
			[]types.PropertyChange{{Name: "config.hardware.device[4000]", Op: types.PropertyChangeOpRemove}},
			func(r *pb.CorvelVMRuntime) bool {
				return len(r.GetGuestNic()) == 1 && r.GetGuestNic()[0].GetMacAddr() == "00:50:56:00:00:02"
			}},
		{"a vNIC disconnected through its nested flags",
			[]types.PropertyChange{assign("config.hardware.device[4001].connectable.connected", false),
				assign("config.hardware.device[4001].connectable.startConnected", false)},
			func(r *pb.CorvelVMRuntime) bool { return r.GetGuestNic()[0].GetNetworkName() == "none" }},
		{"a nested property of a data object",
			[]types.PropertyChange{assign("config.hardware.numCPU", int32(4)), assign("runtime.powerState", types.VirtualMachinePowerStatePoweredOff)},
			func(r *pb.CorvelVMRuntime) bool { return r.GetNumCpu() == 4 && r.GetPowerstate() == "poweredOff" }},
	} {
		t.Run(tc.name, func(t *testing.T) {
			changes, stale, err := st.apply(update(types.ObjectUpdateKindModify, vmRef, tc.changes...))
			if err != nil || len(stale) > 0 {
				t.Fatalf("apply: %v, stale %v", err, stale)
			}
			msgs := render.live(changes, 100)
			if len(msgs) != 1 {
				t.Fatalf("%d notifications, want 1", len(msgs))
			}
			entry := msgs[0].(*pb.VIGlobalVMNotif).GetVmNotifyList()[0]
			if entry.GetOperation() != "modify" || !tc.check(entry.GetVmInfo()) {
				t.Errorf("%s of %v", entry.GetOperation(), entry.GetVmInfo())
			}
		})
	}

	// A path to an element the state does not hold cannot be applied: the object is reported
	// for reading again, not sent with what the state held before.
	_, stale, err := st.apply(update(types.ObjectUpdateKindModify, vmRef,
		assign("config.hardware.device[4999].backing", types.VirtualEthernetCardNetworkBackingInfo{})))
	if err != nil || !reflect.DeepEqual(stale, []types.ManagedObjectReference{vmRef}) {
		t.Errorf("an unknown element: %v, stale %v; want %s to be read again", err, stale, vmRef.Value)
	}
}

func TestParsePath(t *testing.T) {
	for _, tc := range []struct {
		path string
		want []pathSeg
		bad  bool
	}{
		{path: "name", want: []pathSeg{{name: "name"}}},
		{path: "config.hardware.device[4000].backing", want: []pathSeg{{name: "config"}, {name: "hardware"}, {name: "device"},
			{key: "4000", index: true}, {name: "backing"}}},
		{path: `config.extraConfig["guestinfo.a[1]\"b"].value`, want: []pathSeg{{name: "config"}, {name: "extraConfig"},
			{key: `guestinfo.a[1]"b`, index: true}, {name: "value"}}},
		{path: "config.extraConfig[\"open", bad: true},
		{path: "[1]", bad: true},
	} {
		t.Run(tc.path, func(t *testing.T) {
			got, err := parsePath(tc.path)
			if (err != nil) != tc.bad || (!tc.bad && !reflect.DeepEqual(got, tc.want)) {
				t.Errorf("%v, %v; want %v (malformed: %v)", got, err, tc.want, tc.bad)
			}
		})
	}
}
