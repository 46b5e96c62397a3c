package records

import (
	"strconv"
	"strings"

	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
)

// Keys of a VM's extra configuration through which an SE VM carries what the controller gave it
// at creation (its identity text, controller, data vNIC count) and its management address; the
// SE reads them at boot through the guest tools.
const (
	KeyInternal          = "guestinfo.kyv.internal"
	KeyControllerIP      = "guestinfo.kyv.controller_ip"
	KeyControllerCluster = "guestinfo.kyv.controller_cluster"
	KeyInitVnics         = "guestinfo.kyv.init_vnics"
	KeyMgmtIP            = "guestinfo.kyv.mgmt_ip"
	KeyMgmtGateway       = "guestinfo.kyv.mgmt_gateway"
	KeyMgmtIP6           = "guestinfo.kyv.mgmt_ip6"
	KeyMgmtGateway6      = "guestinfo.kyv.mgmt_gateway6"
	KeyMgmtDHCP          = "guestinfo.kyv.mgmt_dhcp"
	KeyDNS               = "guestinfo.kyv.dns"
	KeyMgmtMACs          = "guestinfo.kyv.mgmt_macs"
)

// Keys that mark a template VM as the SE image imported from an OVA file: the file's path, the
// stamp of the file's version (ova.Archive.Stamp) and the SE version it was prepared for.
const (
	KeySeImage        = "guestinfo.kyv.se_image"
	KeySeImageStamp   = "guestinfo.kyv.se_image_stamp"
	KeySeImageVersion = "guestinfo.kyv.se_image_version"
)

// VMProps are the properties a VM record is made of.
var VMProps = []string{
	"name", "runtime.host", "runtime.powerState", "runtime.connectionState",
	"config.hardware.numCPU", "config.hardware.memoryMB", "config.hardware.device",
	"config.cpuAllocation.reservation", "config.memoryAllocation.reservation",
	"config.template", "config.extraConfig", "guest.net",
}

// ExtraConfig returns the value of key in a VM's extra configuration.
func ExtraConfig(vm *mo.VirtualMachine, key string) (string, bool) {
	if vm.Config == nil {
		return "", false
	}
	for _, o := range vm.Config.ExtraConfig {
		v := o.GetOptionValue()
		if v.Key == key {
			s, _ := v.Value.(string)
			return s, true
		}
	}
	return "", false
}

// NICs returns a VM's network adapters.
func NICs(vm *mo.VirtualMachine) []*types.VirtualEthernetCard {
	if vm.Config == nil {
		return nil
	}
	var out []*types.VirtualEthernetCard
	for _, d := range vm.Config.Hardware.Device {
		if card, ok := d.(types.BaseVirtualEthernetCard); ok {
			out = append(out, card.GetVirtualEthernetCard())
		}
	}
	return out
}

// NICNetwork is the port group a network adapter is attached to (empty when none).
func NICNetwork(c *types.VirtualEthernetCard, netNames map[string]string) (mor, name string) {
	switch b := c.Backing.(type) {
	case *types.VirtualEthernetCardNetworkBackingInfo:
		name = b.DeviceName
		if b.Network != nil {
			mor = b.Network.Value
		}
	case *types.VirtualEthernetCardDistributedVirtualPortBackingInfo:
		mor = b.Port.PortgroupKey
	case *types.VirtualEthernetCardOpaqueNetworkBackingInfo:
		mor = b.OpaqueNetworkId
	}
	if n, ok := netNames[mor]; ok {
		name = n
	}
	if c.Connectable != nil && !c.Connectable.Connected && !c.Connectable.StartConnected {
		return "", "none"
	}
	return mor, name
}

// VM renders a VM of datacenter dc; netNames names port groups by reference.
func VM(vm *mo.VirtualMachine, dc, cloud string, netNames map[string]string) *pb.CorvelVMRuntime {
	r := &pb.CorvelVMRuntime{
		Uuid:                  proto.String(UUID(vm.Self.Value, cloud)),
		Name:                  proto.String(vm.Name),
		ManagedObjectId:       proto.String(vm.Self.Value),
		VcenterDatacenterUuid: proto.String(UUID(dc, cloud)),
		Powerstate:            proto.String(string(vm.Runtime.PowerState)),
		ConnectionState:       proto.String(string(vm.Runtime.ConnectionState)),
	}
	if vm.Runtime.Host != nil {
		r.Host = proto.String(UUID(vm.Runtime.Host.Value, cloud))
	}
	if c := vm.Config; c != nil {
		r.NumCpu = proto.Int32(c.Hardware.NumCPU)
		r.Memory = proto.Int64(int64(c.Hardware.MemoryMB))
		if c.CpuAllocation != nil && c.CpuAllocation.Reservation != nil {
			r.CpuReservation = proto.Int64(*c.CpuAllocation.Reservation)
		}
		if c.MemoryAllocation != nil && c.MemoryAllocation.Reservation != nil {
			r.MemoryReservation = proto.Int64(*c.MemoryAllocation.Reservation)
		}
		r.VcenterTemplateVm = proto.Bool(c.Template)
	}
	guest := map[string]types.GuestNicInfo{}
	if vm.Guest != nil {
		for _, g := range vm.Guest.Net {
			guest[strings.ToLower(g.MacAddress)] = g
		}
	}
	for _, card := range NICs(vm) {
		nic := &pb.CorvelGuestNicRuntime{MacAddr: proto.String(card.MacAddress)}
		if d := card.DeviceInfo; d != nil {
			nic.Label = proto.String(d.GetDescription().Label)
		}
		mor, name := NICNetwork(card, netNames)
		nic.NetworkUuid = proto.String(UUID(mor, cloud))
		nic.NetworkName = proto.String(name)
		nic.GuestIp = guestIPs(guest[strings.ToLower(card.MacAddress)])
		r.GuestNic = append(r.GuestNic, nic)
	}
	applySEIdentity(vm, r)
	return r
}

func guestIPs(g types.GuestNicInfo) []*pb.CorvelIPSubnetRuntime {
	var out []*pb.CorvelIPSubnetRuntime
	if g.IpConfig != nil && len(g.IpConfig.IpAddress) > 0 {
		for _, a := range g.IpConfig.IpAddress {
			if ip, ok := IPPrefix(a.IpAddress, a.PrefixLength); ok {
				out = append(out, ip)
			}
		}
		return out
	}
	for _, a := range g.IpAddress {
		if ip, ok := IPPrefix(a, -1); ok {
			out = append(out, ip)
		}
	}
	return out
}

// applySEIdentity marks a VM that carries an SE identity as an SE VM, with the pieces the
// controller gave it ("KYVSETYPE:...,KYVRMCOOKIE:...").
func applySEIdentity(vm *mo.VirtualMachine, r *pb.CorvelVMRuntime) {
	internal, ok := ExtraConfig(vm, KeyInternal)
	if !ok {
		return
	}
	r.VcenterVmType = pb.VM_Type_VMTYPE_SE_VM.Enum()
	r.SeVer = proto.Int32(2)
	r.OvfKyvsetypeField = proto.String(internal)
	r.VcenterSeType = pb.CORVEL_SE_TYPE_CORVEL_SE_NETWORK_ADMIN.Enum()
	r.CreationInProgress = proto.Bool(false)
	for _, piece := range strings.Split(internal, ",") {
		k, v, found := strings.Cut(piece, ":")
		if !found {
			continue
		}
		switch {
		case k == "KYVRMCOOKIE":
			r.VcenterRmCookie = proto.String(v)
		case k == "KYVSETYPE" && v == "UNIFIED_ADMIN":
			r.VcenterSeType = pb.CORVEL_SE_TYPE_CORVEL_SE_UNIFIED_ADMIN.Enum()
		}
	}
	if v, ok := ExtraConfig(vm, KeyControllerIP); ok && v != "" {
		r.ControllerIpAddr = proto.String(v)
	}
	if v, ok := ExtraConfig(vm, KeyControllerCluster); ok && v != "" {
		r.ControllerClusterUuid = proto.String(v)
	}
	if v, ok := ExtraConfig(vm, KeyInitVnics); ok {
		if n, err := strconv.Atoi(v); err == nil {
			r.InitVnics = proto.Int32(int32(n))
		}
	}
}
