package service

import (
	"context"

	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"

	"kyv/vcmgr/inventory"
	"kyv/vcmgr/vsphere"
)

// Reads of single objects for the operations on one VM: a datacenter may hold tens of thousands
// of VMs, each with its devices and options, so none of these reads every VM's configuration.

// readOne reads the properties of one object that its records need (port groups: name and
// hosts) into dst.
func readOne(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference, dst interface{}) error {
	props := inventory.Props[ref.Type]
	if ref.Type == "Network" || ref.Type == "DistributedVirtualPortgroup" {
		props = []string{"name", "host"}
	}
	return property.DefaultCollector(c).RetrieveOne(ctx, ref, props, dst)
}

func vmRef(mor string) types.ManagedObjectReference {
	return types.ManagedObjectReference{Type: "VirtualMachine", Value: mor}
}

// readVM reads one VM with the properties of its record; nil when vCenter has no such VM.
func readVM(ctx context.Context, sess *vsphere.Session, ref types.ManagedObjectReference) (*mo.VirtualMachine, error) {
	var vm mo.VirtualMachine
	err := sess.Do(ctx, func(ctx context.Context, c *vim25.Client) error { return readOne(ctx, c, ref, &vm) })
	if vsphere.IsObjectGone(err) {
		return nil, nil
	}
	if err != nil {
		return nil, err
	}
	return &vm, nil
}

// vmEntry is a VM as a lookup by name needs it.
type vmEntry struct {
	ref      types.ManagedObjectReference
	name     string
	template bool
}

// vmNames lists the names and template flags of the datacenter's VMs.
func vmNames(ctx context.Context, sc *scope) ([]vmEntry, error) {
	props := map[string][]string{"VirtualMachine": {"name", "config.template"}}
	var out []vmEntry
	err := sc.s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		out = nil
		objs, err := inventory.Contents(ctx, c, sc.dc.Self, []string{"VirtualMachine"}, props)
		if err != nil {
			return err
		}
		for _, o := range objs {
			e := vmEntry{ref: o.Obj}
			for _, p := range o.PropSet {
				switch p.Name {
				case "name":
					e.name, _ = p.Val.(string)
				case "config.template":
					e.template, _ = p.Val.(bool)
				}
			}
			out = append(out, e)
		}
		return nil
	})
	return out, err
}

// named returns the VM of the list that bears name.
func named(list []vmEntry, name string) (types.ManagedObjectReference, bool) {
	for _, e := range list {
		if e.name == name {
			return e.ref, true
		}
	}
	return types.ManagedObjectReference{}, false
}

// readVMs reads the given properties of the given VMs in one call.
func readVMs(ctx context.Context, sess *vsphere.Session, refs []types.ManagedObjectReference, props []string) ([]mo.VirtualMachine, error) {
	var out []mo.VirtualMachine
	if len(refs) == 0 {
		return nil, nil
	}
	err := sess.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		out = nil
		return property.DefaultCollector(c).Retrieve(ctx, refs, props, &out)
	})
	return out, err
}

// templates reads the name and extra configuration of the datacenter's template VMs (SE images
// are among them).
func templates(ctx context.Context, sc *scope, list []vmEntry) ([]mo.VirtualMachine, error) {
	var refs []types.ManagedObjectReference
	for _, e := range list {
		if e.template {
			refs = append(refs, e.ref)
		}
	}
	return readVMs(ctx, sc.s, refs, []string{"name", "config.template", "config.extraConfig"})
}

// findVM finds a VM by reference or, when that is empty, by name in the scope's datacenter;
// nil when there is none.
func findVM(ctx context.Context, sc *scope, mor, name string) (*mo.VirtualMachine, error) {
	if mor == "" {
		if name == "" {
			return nil, nil
		}
		list, err := vmNames(ctx, sc)
		if err != nil {
			return nil, err
		}
		ref, ok := named(list, name)
		if !ok {
			return nil, nil
		}
		return readVM(ctx, sc.s, ref)
	}
	return readVM(ctx, sc.s, vmRef(mor))
}

// readHost reads a host of the scope's datacenter with the properties of its record; nil when
// vCenter has no such host there.
func readHost(ctx context.Context, sc *scope, mor string) (*mo.HostSystem, error) {
	ref := types.ManagedObjectReference{Type: "HostSystem", Value: mor}
	var host mo.HostSystem
	inDC := false
	err := sc.s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		if err := readOne(ctx, c, ref, &host); err != nil {
			return err
		}
		up, err := mo.Ancestors(ctx, c, c.ServiceContent.PropertyCollector, ref)
		if err != nil {
			return err
		}
		inDC = false
		for _, e := range up {
			inDC = inDC || e.Self == sc.dc.Self
		}
		return nil
	})
	if vsphere.IsObjectGone(err) || (err == nil && !inDC) {
		return nil, nil
	}
	if err != nil {
		return nil, err
	}
	return &host, nil
}

// networkNames reads the names of networks (standard, distributed or opaque) by reference.
func networkNames(ctx context.Context, sess *vsphere.Session, refs []types.ManagedObjectReference) (map[string]string, error) {
	names := map[string]string{}
	if len(refs) == 0 {
		return names, nil
	}
	// As object contents: a network's name is a field of its own, which hides the entity's.
	var objs []types.ObjectContent
	err := sess.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
		objs = nil
		if err := property.DefaultCollector(c).Retrieve(ctx, refs, []string{"name"}, &objs); err != nil {
			return err
		}
		return inventory.CheckMissing(objs)
	})
	for _, o := range objs {
		for _, p := range o.PropSet {
			if name, ok := p.Val.(string); ok && p.Name == "name" {
				names[o.Obj.Value] = name
			}
		}
	}
	return names, err
}
