// Package records turns vSphere managed objects into the connector's runtime records, rendered
// for one cloud: every object uuid is its managed object reference, "-", and the cloud's uuid,
// and managed_object_id holds the reference.
package records

import (
	"net"
	"strings"

	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
)

// UUID of the object with reference mor in cloud; empty for an empty reference.
func UUID(mor, cloud string) string {
	if mor == "" {
		return ""
	}
	return mor + "-" + cloud
}

// MOR is the reference inside a uuid of cloud (the uuid itself when it is not one of cloud's).
func MOR(uuid, cloud string) string {
	if cloud != "" && strings.HasSuffix(uuid, "-"+cloud) {
		return strings.TrimSuffix(uuid, "-"+cloud)
	}
	return uuid
}

func uuids(refs []types.ManagedObjectReference, cloud string) []string {
	out := make([]string, 0, len(refs))
	for _, r := range refs {
		out = append(out, UUID(r.Value, cloud))
	}
	return out
}

// Datacenter renders a datacenter with the uuids of its clusters, hosts and port groups.
func Datacenter(dc types.ManagedObjectReference, name, cloud string, clusters, hosts, pgs []string) *pb.CorvelDCRuntime {
	r := &pb.CorvelDCRuntime{
		Uuid:            proto.String(UUID(dc.Value, cloud)),
		Name:            proto.String(name),
		ManagedObjectId: proto.String(dc.Value),
		Type:            pb.CloudType_CLOUD_VCENTER.Enum(),
	}
	for _, m := range clusters {
		r.ClusterUuids = append(r.ClusterUuids, UUID(m, cloud))
	}
	for _, m := range hosts {
		r.HostUuids = append(r.HostUuids, UUID(m, cloud))
	}
	for _, m := range pgs {
		r.NwUuids = append(r.NwUuids, UUID(m, cloud))
	}
	return r
}

// DCInfo is the short form of a datacenter.
func DCInfo(dc types.ManagedObjectReference, name, cloud string) *pb.VIDCInfo {
	info := &pb.VIDCInfo{Name: proto.String(name), ManagedObjectId: proto.String(dc.Value)}
	if cloud != "" {
		info.Uuid = proto.String(UUID(dc.Value, cloud))
	}
	return info
}

// Cluster renders a cluster of datacenter dc.
func Cluster(c *mo.ClusterComputeResource, dc, cloud string) *pb.CorvelClusterRuntime {
	return &pb.CorvelClusterRuntime{
		Uuid:                      proto.String(UUID(c.Self.Value, cloud)),
		Name:                      proto.String(c.Name),
		ManagedObjectId:           proto.String(c.Self.Value),
		DatacenterUuid:            proto.String(UUID(dc, cloud)),
		DatacenterManagedObjectId: proto.String(dc),
		HostUuids:                 uuids(c.Host, cloud),
	}
}

// Host renders a host; clusterName names its parent when that is a cluster (empty otherwise).
func Host(h *mo.HostSystem, clusterName, cloud string) *pb.CorvelHostRuntime {
	r := &pb.CorvelHostRuntime{
		Uuid:            proto.String(UUID(h.Self.Value, cloud)),
		Name:            proto.String(h.Name),
		ManagedObjectId: proto.String(h.Self.Value),
		ConnectionState: proto.String(string(h.Runtime.ConnectionState)),
		Powerstate:      proto.String(string(h.Runtime.PowerState)),
		MaintenanceMode: proto.Bool(h.Runtime.InMaintenanceMode),
		NetworkUuids:    uuids(h.Network, cloud),
		VmUuids:         uuids(h.Vm, cloud),
	}
	if h.Parent != nil && h.Parent.Type == "ClusterComputeResource" {
		r.ClusterUuid = proto.String(UUID(h.Parent.Value, cloud))
		r.ClusterName = proto.String(clusterName)
	}
	if hw := h.Summary.Hardware; hw != nil {
		r.CpuHz = proto.Int64(int64(hw.CpuMhz) * 1000000)
		r.Mem = proto.Int64(hw.MemorySize)
		r.NumCpuThreads = proto.Int32(int32(hw.NumCpuThreads))
	}
	return r
}

// PortGroup is what a port group record needs of a Network or DistributedVirtualPortgroup.
type PortGroup struct {
	Ref        types.ManagedObjectReference
	Name       string
	Hosts      []types.ManagedObjectReference
	DVS        bool
	NumPorts   int32
	AutoExpand bool
	Uplink     bool // a distributed switch's uplink port group: never offered to VMs
}

// PortGroupOf reads a Network or DistributedVirtualPortgroup.
func PortGroupOf(obj interface{}) (PortGroup, bool) {
	switch n := obj.(type) {
	case mo.DistributedVirtualPortgroup:
		pg := PortGroup{Ref: n.Self, Name: n.Name, Hosts: n.Host, DVS: true}
		pg.NumPorts = n.Config.NumPorts
		if n.Config.AutoExpand != nil {
			pg.AutoExpand = *n.Config.AutoExpand
		}
		if n.Config.Uplink != nil {
			pg.Uplink = *n.Config.Uplink
		}
		for _, tag := range n.Tag {
			if tag.Key == "SYSTEM/DVS.UPLINKPG" {
				pg.Uplink = true
			}
		}
		return pg, true
	case mo.Network:
		return PortGroup{Ref: n.Self, Name: n.Name, Hosts: n.Host}, true
	case mo.OpaqueNetwork:
		return PortGroup{Ref: n.Self, Name: n.Name, Hosts: n.Host}, true
	}
	return PortGroup{}, false
}

// NW renders a port group of datacenter dc. Subnets are not sent: the connector learns its own.
func NW(pg PortGroup, dc, cloud string) *pb.CorvelNWRuntime {
	r := &pb.CorvelNWRuntime{
		Uuid:            proto.String(UUID(pg.Ref.Value, cloud)),
		Name:            proto.String(pg.Name),
		ManagedObjectId: proto.String(pg.Ref.Value),
		Type:            pb.CloudType_CLOUD_VCENTER.Enum(),
		DatacenterUuid:  proto.String(UUID(dc, cloud)),
		Dvs:             proto.Bool(pg.DVS),
		HostUuids:       uuids(pg.Hosts, cloud),
	}
	if pg.DVS {
		r.NumPorts = proto.Int32(pg.NumPorts)
		r.AutoExpand = proto.Bool(pg.AutoExpand)
	}
	return r
}

// IPPrefix renders an address with its prefix length; ok is false for text that is no address.
func IPPrefix(addr string, prefix int32) (*pb.CorvelIPSubnetRuntime, bool) {
	ip := net.ParseIP(addr)
	if ip == nil {
		return nil, false
	}
	kind := pb.IpAddrType_V4
	bits := 32
	if ip.To4() == nil {
		kind = pb.IpAddrType_V6
		bits = 128
	}
	if prefix < 0 || int(prefix) > bits {
		prefix = int32(bits)
	}
	out := &pb.CorvelIPSubnetRuntime{Prefix: &pb.IpAddrPrefix{
		IpAddr: &pb.IpAddr{Type: kind.Enum(), Addr: proto.String(addr)},
		Mask:   proto.Int32(prefix),
	}}
	if kind == pb.IpAddrType_V4 {
		out.IpSubnet = proto.String(ip.Mask(net.CIDRMask(int(prefix), bits)).String())
	}
	return out, true
}
