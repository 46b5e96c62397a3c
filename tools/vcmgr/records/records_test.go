package records

import (
	"testing"

	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

func TestUUIDAndMORAreInverse(t *testing.T) {
	for _, tc := range []struct{ mor, cloud, uuid string }{
		{"vm-12", "cloud-a", "vm-12-cloud-a"},
		{"dvportgroup-7", "c", "dvportgroup-7-c"},
		{"", "cloud-a", ""},
	} {
		if got := UUID(tc.mor, tc.cloud); got != tc.uuid {
			t.Errorf("UUID(%q, %q) = %q, want %q", tc.mor, tc.cloud, got, tc.uuid)
		}
		if got := MOR(tc.uuid, tc.cloud); got != tc.mor {
			t.Errorf("MOR(%q, %q) = %q, want %q", tc.uuid, tc.cloud, got, tc.mor)
		}
	}
	if got := MOR("datacenter-2-other", "cloud-a"); got != "datacenter-2-other" {
		t.Errorf("a uuid of another cloud is kept whole, got %q", got)
	}
}

func TestIPPrefix(t *testing.T) {
	for _, tc := range []struct {
		addr   string
		prefix int32
		ok     bool
		mask   int32
		subnet string
	}{
		{"10.1.2.3", 24, true, 24, "10.1.2.0"},
		{"10.1.2.3", -1, true, 32, "10.1.2.3"},
		{"10.1.2.3", 99, true, 32, "10.1.2.3"},
		{"fd00::5", 64, true, 64, ""},
		{"not-an-ip", 24, false, 0, ""},
	} {
		got, ok := IPPrefix(tc.addr, tc.prefix)
		if ok != tc.ok {
			t.Errorf("IPPrefix(%q): ok %v, want %v", tc.addr, ok, tc.ok)
			continue
		}
		if ok && (got.GetPrefix().GetMask() != tc.mask || got.GetIpSubnet() != tc.subnet) {
			t.Errorf("IPPrefix(%q, %d) = %d %q, want %d %q", tc.addr, tc.prefix, got.GetPrefix().GetMask(),
				got.GetIpSubnet(), tc.mask, tc.subnet)
		}
	}
}

func nic(mac, label string, backing types.BaseVirtualDeviceBackingInfo, connected bool) types.BaseVirtualDevice {
	return &types.VirtualVmxnet3{VirtualVmxnet: types.VirtualVmxnet{VirtualEthernetCard: types.VirtualEthernetCard{
		VirtualDevice: types.VirtualDevice{DeviceInfo: &types.Description{Label: label}, Backing: backing,
			Connectable: &types.VirtualDeviceConnectInfo{Connected: connected, StartConnected: connected}},
		MacAddress: mac}}}
}

func TestVMRecord(t *testing.T) {
	host := types.ManagedObjectReference{Type: "HostSystem", Value: "host-9"}
	std := types.ManagedObjectReference{Type: "Network", Value: "network-7"}
	vm := mo.VirtualMachine{
		ManagedEntity: mo.ManagedEntity{ExtensibleManagedObject: mo.ExtensibleManagedObject{
			Self: types.ManagedObjectReference{Type: "VirtualMachine", Value: "vm-40"}}, Name: "web-1"},
		Runtime: types.VirtualMachineRuntimeInfo{Host: &host, PowerState: "poweredOn", ConnectionState: "connected"},
		Config: &types.VirtualMachineConfigInfo{
			Hardware: types.VirtualHardware{NumCPU: 4, MemoryMB: 8192, Device: []types.BaseVirtualDevice{
				nic("00:50:56:aa:00:01", "Network adapter 1", &types.VirtualEthernetCardNetworkBackingInfo{
					VirtualDeviceDeviceBackingInfo: types.VirtualDeviceDeviceBackingInfo{DeviceName: "VM Network"}, Network: &std}, true),
				nic("00:50:56:aa:00:02", "Network adapter 2", &types.VirtualEthernetCardDistributedVirtualPortBackingInfo{
					Port: types.DistributedVirtualSwitchPortConnection{PortgroupKey: "dvportgroup-11"}}, true),
				nic("00:50:56:aa:00:03", "Network adapter 3", &types.VirtualEthernetCardDistributedVirtualPortBackingInfo{
					Port: types.DistributedVirtualSwitchPortConnection{PortgroupKey: "dvportgroup-11"}}, false),
			}},
			ExtraConfig: []types.BaseOptionValue{
				&types.OptionValue{Key: KeyInternal, Value: "KYVSETYPE:UNIFIED_ADMIN,KYVRMCOOKIE:ck-1,KYVCLOUD_UUID:c1"},
				&types.OptionValue{Key: KeyInitVnics, Value: "1"},
			},
		},
		Guest: &types.GuestInfo{Net: []types.GuestNicInfo{{MacAddress: "00:50:56:AA:00:01",
			IpConfig: &types.NetIpConfigInfo{IpAddress: []types.NetIpConfigInfoIpAddress{{IpAddress: "10.0.0.5", PrefixLength: 24}}}}}},
	}
	r := VM(&vm, "datacenter-2", "c1", map[string]string{"dvportgroup-11": "dvpg-web"})

	if r.GetUuid() != "vm-40-c1" || r.GetHost() != "host-9-c1" || r.GetVcenterDatacenterUuid() != "datacenter-2-c1" {
		t.Errorf("identity: %v", r)
	}
	if r.GetNumCpu() != 4 || r.GetMemory() != 8192 || r.GetPowerstate() != "poweredOn" {
		t.Errorf("hardware and state: %v", r)
	}
	want := []struct{ uuid, name string }{
		{"network-7-c1", "VM Network"}, {"dvportgroup-11-c1", "dvpg-web"}, {"", "none"},
	}
	if len(r.GetGuestNic()) != len(want) {
		t.Fatalf("%d vNICs, want %d", len(r.GetGuestNic()), len(want))
	}
	for i, w := range want {
		n := r.GetGuestNic()[i]
		if n.GetNetworkUuid() != w.uuid || n.GetNetworkName() != w.name {
			t.Errorf("vNIC %d on %q %q, want %q %q", i, n.GetNetworkUuid(), n.GetNetworkName(), w.uuid, w.name)
		}
	}
	ips := r.GetGuestNic()[0].GetGuestIp()
	if len(ips) != 1 || ips[0].GetPrefix().GetIpAddr().GetAddr() != "10.0.0.5" || ips[0].GetPrefix().GetMask() != 24 {
		t.Errorf("guest address by MAC (any case): %v", ips)
	}
	if r.GetVcenterVmType().String() != "VMTYPE_SE_VM" || r.GetSeVer() != 2 || r.GetVcenterRmCookie() != "ck-1" ||
		r.GetVcenterSeType().String() != "CORVEL_SE_UNIFIED_ADMIN" || r.GetInitVnics() != 1 {
		t.Errorf("SE identity: %v", r)
	}

	plain := vm
	plain.Config = &types.VirtualMachineConfigInfo{}
	if got := VM(&plain, "datacenter-2", "c1", nil); got.VcenterVmType != nil || got.GetVcenterVmType().String() != "VMTYPE_POOL_SRVR" {
		t.Errorf("a VM without SE identity is an ordinary VM: %v", got.GetVcenterVmType())
	}
}
