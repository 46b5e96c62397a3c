package main

import (
	"context"
	"fmt"
	"path"

	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/simulator/esx"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// The simulator's own model puts every port group on every host and every VM's adapter on the
// first port group, which is quadratic in hosts × port groups and nothing like a large vCenter.
// shape gives the datacenter the form of one: the first port group spans every host (the
// management network), each further one belongs to one cluster (round robin) and spans that
// cluster's hosts, as port groups of per-cluster switches do; the VMs are spread round robin over
// the hosts, each with one adapter on a port group of its host's cluster. Everything is made
// through the API on the in-process client, in a fixed order, so the same sizes give the same
// references.

// computeResource is a standalone host's compute resource or a cluster, with its hosts.
type computeResource struct {
	name    string
	cluster bool
	pool    types.ManagedObjectReference
	hosts   []types.ManagedObjectReference
	pgs     []types.ManagedObjectReference // the cluster's own port groups
	vms     int                            // VMs placed so far, for their names
}

// shape adds the port groups after the first and the VMs to a model built with one port group
// and no VMs.
func shape(ctx context.Context, m *simulator.Model, size Size) error {
	c, err := vim25.NewClient(ctx, m.Service)
	if err != nil {
		return err
	}
	f := find.NewFinder(c, true)
	dc, err := f.DefaultDatacenter(ctx)
	if err != nil {
		return err
	}
	f.SetDatacenter(dc)
	folders, err := dc.Folders(ctx)
	if err != nil {
		return err
	}
	crs, err := computeResources(ctx, c, folders.HostFolder)
	if err != nil {
		return err
	}
	net, err := f.Network(ctx, "DVS0")
	if err != nil {
		return fmt.Errorf("finding the distributed switch: %w", err)
	}
	dvs := net.(*object.DistributedVirtualSwitch)
	first, err := f.Network(ctx, "DC0_DVPG0")
	if err != nil {
		return err
	}
	var clusters []*computeResource
	for _, cr := range crs {
		if cr.cluster {
			clusters = append(clusters, cr)
		}
	}
	names := make([][]string, len(clusters))
	if len(clusters) == 0 {
		names = make([][]string, 1) // every port group on every (standalone) host
	}
	for k := 1; k < size.PortGroups; k++ {
		i := (k - 1) % len(names)
		names[i] = append(names[i], fmt.Sprintf("DC0_DVPG%d", k))
	}
	for i, list := range names {
		var hosts []types.ManagedObjectReference
		if len(clusters) > 0 {
			hosts = clusters[i].hosts
		} else {
			for _, cr := range crs {
				hosts = append(hosts, cr.hosts...)
			}
		}
		refs, err := addPortGroups(ctx, f, dvs, list, hosts)
		if err != nil {
			return err
		}
		if len(clusters) > 0 {
			clusters[i].pgs = refs
		}
	}
	return addVMs(ctx, c, folders.VmFolder, crs, first.Reference(), size.VMs)
}

// computeResources lists the host folder's compute resources in their order, standalone hosts
// first as the model makes them.
func computeResources(ctx context.Context, c *vim25.Client, folder *object.Folder) ([]*computeResource, error) {
	var hf mo.Folder
	if err := property.DefaultCollector(c).RetrieveOne(ctx, folder.Reference(), []string{"childEntity"}, &hf); err != nil {
		return nil, err
	}
	var out []*computeResource
	for _, ref := range hf.ChildEntity {
		var cr mo.ComputeResource
		if err := property.DefaultCollector(c).RetrieveOne(ctx, ref, []string{"name", "host", "resourcePool"}, &cr); err != nil {
			return nil, err
		}
		if cr.ResourcePool == nil {
			continue
		}
		out = append(out, &computeResource{name: cr.Name, cluster: ref.Type == "ClusterComputeResource",
			pool: *cr.ResourcePool, hosts: cr.Host})
	}
	return out, nil
}

// addPortGroups adds port groups named names to dvs, spanning hosts only. The simulator gives a
// new port group every member host of its switch, so the switch's members are narrowed to hosts
// while they are added (nothing else uses the simulator yet).
func addPortGroups(ctx context.Context, f *find.Finder, dvs *object.DistributedVirtualSwitch, names []string,
	hosts []types.ManagedObjectReference) ([]types.ManagedObjectReference, error) {
	if len(names) == 0 {
		return nil, nil
	}
	sw := simulator.Map.Get(dvs.Reference()).(*simulator.DistributedVirtualSwitch)
	var members []types.ManagedObjectReference
	simulator.Map.WithLock(sw, func() {
		members = sw.Summary.HostMember
		sw.Summary.HostMember = hosts
	})
	defer simulator.Map.WithLock(sw, func() { sw.Summary.HostMember = members })
	var portgroups []types.DVPortgroupConfigSpec
	for _, n := range names {
		portgroups = append(portgroups, types.DVPortgroupConfigSpec{Name: n,
			Type: string(types.DistributedVirtualPortgroupPortgroupTypeEarlyBinding)})
	}
	task, err := dvs.AddPortgroup(ctx, portgroups)
	if err == nil {
		err = task.Wait(ctx)
	}
	if err != nil {
		return nil, fmt.Errorf("adding port groups %v: %w", names, err)
	}
	var refs []types.ManagedObjectReference
	for _, n := range names {
		pg, err := f.Network(ctx, n)
		if err != nil {
			return nil, err
		}
		refs = append(refs, pg.Reference())
	}
	return refs, nil
}

// addVMs makes n VMs, round robin over the hosts; VM j's adapter is on a port group of its
// host's cluster (the first port group when the cluster has none). Nine in ten are powered on.
func addVMs(ctx context.Context, c *vim25.Client, folder *object.Folder, crs []*computeResource,
	first types.ManagedObjectReference, n int) error {
	type slot struct {
		cr   *computeResource
		host types.ManagedObjectReference
	}
	var slots []slot
	for _, cr := range crs {
		for _, h := range cr.hosts {
			slots = append(slots, slot{cr, h})
		}
	}
	if len(slots) == 0 {
		return nil
	}
	backings := map[types.ManagedObjectReference]types.BaseVirtualDeviceBackingInfo{}
	backing := func(pg types.ManagedObjectReference) (types.BaseVirtualDeviceBackingInfo, error) {
		if b, ok := backings[pg]; ok {
			return b, nil
		}
		b, err := object.NewDistributedVirtualPortgroup(c, pg).EthernetCardBackingInfo(ctx)
		backings[pg] = b
		return b, err
	}
	for j := 0; j < n; j++ {
		s := slots[j%len(slots)]
		pg := first
		if len(s.cr.pgs) > 0 {
			pg = s.cr.pgs[(j/len(slots))%len(s.cr.pgs)]
		}
		b, err := backing(pg)
		if err != nil {
			return err
		}
		prefix := s.cr.name
		if s.cr.cluster {
			prefix += "_RP0"
		}
		name := fmt.Sprintf("%s_VM%d", prefix, s.cr.vms)
		s.cr.vms++
		ref, err := createVM(ctx, c, folder, name, s.cr.pool, s.host, b)
		if err != nil {
			return fmt.Errorf("creating VM %s: %w", name, err)
		}
		if j%10 != 9 {
			if _, err := object.NewVirtualMachine(c, ref).PowerOn(ctx); err != nil {
				return fmt.Errorf("powering on VM %s: %w", name, err)
			}
		}
	}
	return nil
}

// createVM makes a VM as the simulator's own model does: a SCSI controller with a small disk, an
// IDE CD-ROM and one network adapter.
func createVM(ctx context.Context, c *vim25.Client, folder *object.Folder, name string, pool, host types.ManagedObjectReference,
	backing types.BaseVirtualDeviceBackingInfo) (types.ManagedObjectReference, error) {
	config := types.VirtualMachineConfigSpec{
		Name: name, GuestId: string(types.VirtualMachineGuestOsIdentifierOtherGuest),
		Files: &types.VirtualMachineFileInfo{VmPathName: "[LocalDS_0]"},
	}
	var devices object.VirtualDeviceList
	scsi, _ := devices.CreateSCSIController("pvscsi")
	ide, _ := devices.CreateIDEController()
	cdrom, _ := devices.CreateCdrom(ide.(*types.VirtualIDEController))
	disk := devices.CreateDisk(scsi.(types.BaseVirtualController), types.ManagedObjectReference{},
		config.Files.VmPathName+" "+path.Join(name, "disk1.vmdk"))
	disk.CapacityInKB = 1024
	nic := esx.EthernetCard
	nic.Backing = backing
	connect, slot := *nic.Connectable, *nic.SlotInfo.(*types.VirtualDevicePciBusSlotInfo)
	nic.Connectable, nic.SlotInfo = &connect, &slot // not shared with other VMs
	devices = append(devices, scsi, cdrom, disk, &nic)
	var err error
	if config.DeviceChange, err = devices.ConfigSpec(types.VirtualDeviceConfigSpecOperationAdd); err != nil {
		return types.ManagedObjectReference{}, err
	}
	task, err := folder.CreateVM(ctx, config, object.NewResourcePool(c, pool), object.NewHostSystem(c, host))
	if err != nil {
		return types.ManagedObjectReference{}, err
	}
	info, err := task.WaitForResult(ctx, nil)
	if err != nil {
		return types.ManagedObjectReference{}, err
	}
	return info.Result.(types.ManagedObjectReference), nil
}
