// Package inventory reads a datacenter's objects from vCenter through container views, in one
// paged property read per request, and refuses answers that a dead session produced.
package inventory

import (
	"context"
	"errors"
	"fmt"

	"github.com/vmware/govmomi/view"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"

	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
)

// Properties read for each kind of object.
var Props = map[string][]string{
	"Datacenter":                  {"name", "vmFolder", "hostFolder", "networkFolder", "datastoreFolder"},
	"HostSystem":                  {"name", "parent", "runtime.connectionState", "runtime.powerState", "runtime.inMaintenanceMode", "summary.hardware", "network", "vm", "datastore"},
	"ClusterComputeResource":      {"name", "host"},
	"Network":                     {"name", "host"},
	"DistributedVirtualPortgroup": {"name", "host", "config.numPorts", "config.autoExpand", "config.uplink", "tag"},
	"VirtualMachine":              records.VMProps,
	"Datastore":                   {"name", "summary"},
	"Folder":                      {"name", "childEntity", "parent"},
}

// NameProps are the properties read for KindNamesOnly: names, and what tells a distributed
// switch's uplink port group (which no record lists).
var NameProps = map[string][]string{
	"HostSystem":                  {"name"},
	"ClusterComputeResource":      {"name"},
	"Network":                     {"name"},
	"DistributedVirtualPortgroup": {"name", "config.uplink", "tag"},
	"VirtualMachine":              {"name"},
	"Datastore":                   {"name"},
	"Folder":                      {"name"},
}

// ErrNoDatacenter reports a datacenter that vCenter does not have.
var ErrNoDatacenter = errors.New("datacenter not found")

// Contents reads the given properties of every object of kinds under root, with the client c.
// It returns vsphere.ErrEmpty when there is none, and the fault of a property reported missing
// for a lack of authentication, so that a dead session never passes for an empty inventory.
func Contents(ctx context.Context, c *vim25.Client, root types.ManagedObjectReference, kinds []string, props map[string][]string) ([]types.ObjectContent, error) {
	v, err := view.NewManager(c).CreateContainerView(ctx, root, kinds, true)
	if err != nil {
		return nil, fmt.Errorf("creating a view of %v under %s: %w", kinds, root.Value, err)
	}
	defer func() {
		// Views are the session's: one left behind weighs on vCenter until the session ends.
		cctx, cancel := vsphere.Cleanup()
		defer cancel()
		_ = v.Destroy(cctx)
	}()
	filter := types.PropertyFilterSpec{
		ObjectSet: []types.ObjectSpec{{
			Obj:  v.Reference(),
			Skip: types.NewBool(true),
			SelectSet: []types.BaseSelectionSpec{&types.TraversalSpec{
				Type: "ContainerView", Path: "view",
			}},
		}},
	}
	for _, k := range kinds {
		filter.PropSet = append(filter.PropSet, types.PropertySpec{Type: k, PathSet: props[k]})
		if k == "Network" {
			filter.PropSet = append(filter.PropSet, types.PropertySpec{Type: "DistributedVirtualPortgroup", PathSet: props["DistributedVirtualPortgroup"]})
		}
	}
	out, err := Retrieve(ctx, c, c.ServiceContent.PropertyCollector, filter)
	if err != nil {
		return nil, fmt.Errorf("reading %v under %s: %w", kinds, root.Value, err)
	}
	if len(out) == 0 {
		return nil, vsphere.ErrEmpty
	}
	return out, nil
}

// Retrieve reads what filter selects with the property collector pc, page by page, through
// ReadClient (VMs' device lists with their network adapters only). It returns the fault of a
// property reported missing for a lack of authentication, as CheckMissing does.
func Retrieve(ctx context.Context, c *vim25.Client, pc types.ManagedObjectReference, filter types.PropertyFilterSpec) ([]types.ObjectContent, error) {
	rt := ReadClient(c)
	res, err := methods.RetrievePropertiesEx(ctx, rt, &types.RetrievePropertiesEx{This: pc, SpecSet: []types.PropertyFilterSpec{filter}})
	if err != nil {
		return nil, err
	}
	var out []types.ObjectContent
	for res.Returnval != nil {
		out = append(out, res.Returnval.Objects...)
		if res.Returnval.Token == "" {
			break
		}
		next, err := methods.ContinueRetrievePropertiesEx(ctx, rt, &types.ContinueRetrievePropertiesEx{This: pc, Token: res.Returnval.Token})
		if err != nil {
			return nil, fmt.Errorf("reading the next page: %w", err)
		}
		rv := next.Returnval
		res = &types.RetrievePropertiesExResponse{Returnval: &rv}
	}
	if err := CheckMissing(out); err != nil {
		return nil, err
	}
	return out, nil
}

// CheckMissing returns the fault of the first property reported missing because the session is
// not authenticated: such an answer carries no data at all.
func CheckMissing(objs []types.ObjectContent) error {
	for _, o := range objs {
		for _, m := range o.MissingSet {
			switch m.Fault.Fault.(type) {
			case *types.NotAuthenticated:
				return soap.WrapVimFault(m.Fault.Fault)
			}
		}
	}
	return nil
}

// Datacenter is a datacenter with its top folders.
type Datacenter struct {
	mo.Datacenter
}

// Datacenters lists vCenter's datacenters.
func Datacenters(ctx context.Context, s *vsphere.Session) ([]Datacenter, error) {
	var dcs []Datacenter
	err := s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		dcs = nil
		objs, err := Contents(ctx, c, c.ServiceContent.RootFolder, []string{"Datacenter"}, Props)
		if err != nil {
			return err
		}
		for _, o := range objs {
			v, err := mo.ObjectContentToType(o)
			if err != nil {
				return err
			}
			if dc, ok := v.(mo.Datacenter); ok {
				dcs = append(dcs, Datacenter{dc})
			}
		}
		return nil
	})
	return dcs, err
}

// FindDatacenter finds a datacenter by name, reference, or uuid in cloud.
func FindDatacenter(ctx context.Context, s *vsphere.Session, id, cloud string) (Datacenter, error) {
	dcs, err := Datacenters(ctx, s)
	if err != nil {
		return Datacenter{}, err
	}
	mor := records.MOR(id, cloud)
	for _, dc := range dcs {
		if dc.Name == id || dc.Self.Value == id || dc.Self.Value == mor {
			return dc, nil
		}
	}
	return Datacenter{}, fmt.Errorf("%w: %q", ErrNoDatacenter, id)
}
