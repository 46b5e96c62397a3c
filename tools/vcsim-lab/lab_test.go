package main

import (
	"context"
	"strings"
	"testing"

	"github.com/vmware/govmomi/view"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// The lab has the shape of a large vCenter at any size: the first port group on every host, each
// other one on the hosts of one cluster, VMs spread over the hosts with their adapter on a port
// group of their host's cluster, as many VMs as asked.
func TestShape(t *testing.T) {
	ctx := context.Background()
	size := Size{Hosts: 7, Clusters: 2, VMs: 23, PortGroups: 5} // 3 hosts per cluster, 1 standalone
	lab, err := Start(ctx, size, "127.0.0.1:0", "u", "p", true)
	if err != nil {
		t.Fatal(err)
	}
	defer lab.Close()
	c := lab.Client.Client
	v, err := view.NewManager(c).CreateContainerView(ctx, c.ServiceContent.RootFolder, nil, true)
	if err != nil {
		t.Fatal(err)
	}
	var hosts []mo.HostSystem
	var pgs []mo.DistributedVirtualPortgroup
	var vms []mo.VirtualMachine
	for kind, dst := range map[string]interface{}{"HostSystem": &hosts, "DistributedVirtualPortgroup": &pgs, "VirtualMachine": &vms} {
		props := map[string][]string{"HostSystem": {"name", "parent"}, "DistributedVirtualPortgroup": {"name", "host"},
			"VirtualMachine": {"name", "runtime.host", "config.hardware.device"}}[kind]
		if err := v.Retrieve(ctx, []string{kind}, props, dst); err != nil {
			t.Fatal(err)
		}
	}
	parent := map[string]string{} // host -> its cluster or compute resource
	for _, h := range hosts {
		parent[h.Self.Value] = h.Parent.Value
	}
	pgHosts := map[string]map[string]bool{} // port group key -> its hosts
	for _, pg := range pgs {
		if !strings.HasPrefix(pg.Name, "DC0_DVPG") {
			continue
		}
		pgHosts[pg.Self.Value] = map[string]bool{}
		owners := map[string]bool{}
		for _, h := range pg.Host {
			pgHosts[pg.Self.Value][h.Value] = true
			owners[parent[h.Value]] = true
		}
		switch {
		case pg.Name == "DC0_DVPG0" && len(pg.Host) != size.Hosts:
			t.Errorf("%s on %d hosts, want all %d", pg.Name, len(pg.Host), size.Hosts)
		case pg.Name != "DC0_DVPG0" && (len(pg.Host) != 3 || len(owners) != 1):
			t.Errorf("%s on %d hosts of %d clusters, want the 3 hosts of one cluster", pg.Name, len(pg.Host), len(owners))
		}
	}
	if len(pgHosts) != size.PortGroups {
		t.Errorf("%d port groups, want %d", len(pgHosts), size.PortGroups)
	}
	if len(vms) != size.VMs+1 { // and the SE template
		t.Errorf("%d VMs, want %d and the template", len(vms), size.VMs)
	}
	perHost := map[string]int{}
	for _, vm := range vms {
		if vm.Name == TemplateName {
			continue
		}
		perHost[vm.Runtime.Host.Value]++
		for _, d := range vm.Config.Hardware.Device {
			if nic, ok := d.(interface {
				GetVirtualEthernetCard() *types.VirtualEthernetCard
			}); ok {
				key := nic.GetVirtualEthernetCard().Backing.(*types.VirtualEthernetCardDistributedVirtualPortBackingInfo).Port.PortgroupKey
				inCluster := strings.HasPrefix(parent[vm.Runtime.Host.Value], "clustercomputeresource")
				if !pgHosts[key][vm.Runtime.Host.Value] || (inCluster && len(pgHosts[key]) == size.Hosts) {
					t.Errorf("VM %s on host %s has its adapter on %s (on %d hosts), not a port group of the host's cluster",
						vm.Name, vm.Runtime.Host.Value, key, len(pgHosts[key]))
				}
			}
		}
	}
	for h, n := range perHost {
		if n < size.VMs/size.Hosts || n > size.VMs/size.Hosts+1 {
			t.Errorf("host %s runs %d VMs; %d VMs over %d hosts", h, n, size.VMs, size.Hosts)
		}
	}
}
