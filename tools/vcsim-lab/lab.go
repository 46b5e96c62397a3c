package main

import (
	"context"
	"crypto/tls"
	"fmt"
	"net/url"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// Size of the simulated datacenter.
type Size struct {
	Hosts, Clusters, VMs, PortGroups int
}

// Lab is a running simulator with the SE template VM and the management port group.
type Lab struct {
	Model  *simulator.Model
	Server *simulator.Server
	Client *govmomi.Client
	URL    *url.URL // the SDK URL without credentials
	User   string
	Pass   string
}

// Names of what the lab adds to the simulator's model.
const (
	TemplateName = "kyv-se-template"
	MgmtPGName   = "kyv-mgmt"
)

// model sizes the simulator's own model: clusters share the hosts evenly (the rest are
// standalone), one distributed switch with the first port group on every host, no VMs (shape
// adds the other port groups and the VMs).
func model(size Size) *simulator.Model {
	m := simulator.VPX()
	m.Datacenter = 1
	m.Pool = 0
	m.Cluster = size.Clusters
	m.ClusterHost = 0
	if size.Clusters > 0 {
		m.ClusterHost = size.Hosts / size.Clusters
	}
	m.Host = size.Hosts - m.Cluster*m.ClusterHost
	m.Machine = 0
	m.Portgroup = 1
	return m
}

// Start builds and serves the simulator on addr ("127.0.0.1:0" picks a port), with TLS unless
// plain is set, and adds the management port group and the SE template VM through the API.
func Start(ctx context.Context, size Size, addr, user, pass string, plain bool) (*Lab, error) {
	m := model(size)
	if err := m.Create(); err != nil {
		return nil, fmt.Errorf("building the model: %w", err)
	}
	if err := shape(ctx, m, size); err != nil {
		m.Remove()
		return nil, fmt.Errorf("shaping the model: %w", err)
	}
	m.Service.Listen = &url.URL{Host: addr, User: url.UserPassword(user, pass)}
	if !plain {
		m.Service.TLS = new(tls.Config)
	}
	s := m.Service.NewServer()
	lab := &Lab{Model: m, Server: s, User: user, Pass: pass}
	u := *s.URL
	u.User = nil
	lab.URL = &u
	login := *s.URL
	login.User = url.UserPassword(user, pass)
	c, err := govmomi.NewClient(ctx, &login, true)
	if err != nil {
		lab.Close()
		return nil, fmt.Errorf("logging in to the simulator: %w", err)
	}
	lab.Client = c
	if err := lab.addLabObjects(ctx); err != nil {
		lab.Close()
		return nil, err
	}
	return lab, nil
}

func (l *Lab) addLabObjects(ctx context.Context) error {
	f := find.NewFinder(l.Client.Client, true)
	dc, err := f.DefaultDatacenter(ctx)
	if err != nil {
		return err
	}
	f.SetDatacenter(dc)
	dvs, err := f.Network(ctx, "DVS0")
	if err != nil {
		return fmt.Errorf("finding the distributed switch: %w", err)
	}
	task, err := dvs.(*object.DistributedVirtualSwitch).AddPortgroup(ctx, []types.DVPortgroupConfigSpec{{
		Name: MgmtPGName, Type: string(types.DistributedVirtualPortgroupPortgroupTypeEarlyBinding), NumPorts: 128}})
	if err == nil {
		err = task.Wait(ctx)
	}
	if err != nil {
		return fmt.Errorf("adding the management port group: %w", err)
	}
	mgmt, err := f.Network(ctx, MgmtPGName)
	if err != nil {
		return err
	}
	hosts, err := f.HostSystemList(ctx, "*")
	if err != nil || len(hosts) == 0 {
		return fmt.Errorf("no host for the SE template: %v", err)
	}
	pool, err := hosts[0].ResourcePool(ctx)
	if err != nil {
		return err
	}
	folders, err := dc.Folders(ctx)
	if err != nil {
		return err
	}
	backing, err := mgmt.EthernetCardBackingInfo(ctx)
	if err != nil {
		return err
	}
	nic, err := object.EthernetCardTypes().CreateEthernetCard("vmxnet3", backing)
	if err != nil {
		return err
	}
	nic.GetVirtualDevice().DeviceInfo = &types.Description{Label: "Network adapter 1", Summary: MgmtPGName}
	config := types.VirtualMachineConfigSpec{
		Name: TemplateName, GuestId: string(types.VirtualMachineGuestOsIdentifierOtherLinux64Guest),
		NumCPUs: 2, MemoryMB: 2048,
		Files:        &types.VirtualMachineFileInfo{VmPathName: "[LocalDS_0]"},
		DeviceChange: []types.BaseVirtualDeviceConfigSpec{&types.VirtualDeviceConfigSpec{Operation: types.VirtualDeviceConfigSpecOperationAdd, Device: nic}},
	}
	task, err = folders.VmFolder.CreateVM(ctx, config, pool, hosts[0])
	if err == nil {
		err = task.Wait(ctx)
	}
	if err != nil {
		return fmt.Errorf("creating the SE template VM: %w", err)
	}
	return nil
}

// Close stops the simulator and removes its files.
func (l *Lab) Close() {
	if l.Client != nil {
		_ = l.Client.Logout(context.Background())
	}
	if l.Server != nil {
		l.Server.Close()
	}
	l.Model.Remove()
}
