package inventory

import (
	"context"

	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"

	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
)

// Snapshot holds the objects of one datacenter read in one property read.
type Snapshot struct {
	Hosts      []mo.HostSystem
	Clusters   []mo.ClusterComputeResource
	PortGroups []records.PortGroup // uplink port groups left out
	VMs        []mo.VirtualMachine
	Datastores []mo.Datastore
	Folders    []mo.Folder
	// Names of clusters and port groups by reference.
	ClusterNames map[string]string
	NetNames     map[string]string
}

// Kinds of object to read.
const (
	KindHosts = 1 << iota
	KindClusters
	KindPortGroups
	KindVMs
	KindDatastores
	KindFolders
	// KindNamesOnly reads the objects of the other kinds with their names alone (NameProps): a
	// datacenter's record lists its objects and needs nothing else of them.
	KindNamesOnly
)

// Read reads the objects of the given kinds under the datacenter (clusters come with hosts, and
// port group names with VMs, since their records name them).
func Read(ctx context.Context, s *vsphere.Session, dc types.ManagedObjectReference, kinds int) (*Snapshot, error) {
	var types_ []string
	if kinds&KindHosts != 0 {
		kinds |= KindClusters
	}
	if kinds&KindVMs != 0 {
		kinds |= KindPortGroups
	}
	for bit, name := range map[int]string{KindHosts: "HostSystem", KindClusters: "ClusterComputeResource",
		KindPortGroups: "Network", KindVMs: "VirtualMachine", KindDatastores: "Datastore", KindFolders: "Folder"} {
		if kinds&bit != 0 {
			types_ = append(types_, name)
		}
	}
	props := Props
	if kinds&KindNamesOnly != 0 {
		props = NameProps
	}
	var snap *Snapshot
	err := s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		objs, err := Contents(ctx, c, dc, types_, props)
		if err != nil {
			return err
		}
		snap, err = load(objs)
		return err
	})
	if snap == nil && err == nil {
		snap = &Snapshot{ClusterNames: map[string]string{}, NetNames: map[string]string{}}
	}
	return snap, err
}

func load(objs []types.ObjectContent) (*Snapshot, error) {
	snap := &Snapshot{ClusterNames: map[string]string{}, NetNames: map[string]string{}}
	for _, o := range objs {
		v, err := mo.ObjectContentToType(o)
		if err != nil {
			return nil, err
		}
		switch x := v.(type) {
		case mo.HostSystem:
			snap.Hosts = append(snap.Hosts, x)
		case mo.ClusterComputeResource:
			snap.Clusters = append(snap.Clusters, x)
			snap.ClusterNames[x.Self.Value] = x.Name
		case mo.VirtualMachine:
			snap.VMs = append(snap.VMs, x)
		case mo.Datastore:
			snap.Datastores = append(snap.Datastores, x)
		case mo.Folder:
			snap.Folders = append(snap.Folders, x)
		default:
			if pg, ok := records.PortGroupOf(v); ok {
				snap.NetNames[pg.Ref.Value] = pg.Name
				if !pg.Uplink {
					snap.PortGroups = append(snap.PortGroups, pg)
				}
			}
		}
	}
	return snap, nil
}
