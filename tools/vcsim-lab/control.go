package main

import (
	"context"
	"encoding/json"
	"fmt"
	"net/http"
	"sort"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/view"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// Object is one inventory object as the simulator reports it through the vSphere API.
type Object struct {
	MOR        string `json:"mor"`
	Name       string `json:"name"`
	PowerState string `json:"powerstate,omitempty"`
	Host       string `json:"host,omitempty"`
}

// Inventory is what GET /inventory answers.
type Inventory struct {
	Datacenter Object   `json:"datacenter"`
	Hosts      []Object `json:"hosts"`
	Clusters   []Object `json:"clusters"`
	PortGroups []Object `json:"portgroups"`
	VMs        []Object `json:"vms"`
}

// Inventory reads the datacenter's objects through the simulator's own API. Uplink port groups
// of distributed switches are left out: they carry no VMs.
func (l *Lab) Inventory(ctx context.Context) (*Inventory, error) {
	c := l.Client.Client
	v, err := view.NewManager(c).CreateContainerView(ctx, c.ServiceContent.RootFolder, nil, true)
	if err != nil {
		return nil, err
	}
	defer func() { _ = v.Destroy(ctx) }()
	inv := &Inventory{}
	var dcs []mo.Datacenter
	var hosts []mo.HostSystem
	var clusters []mo.ClusterComputeResource
	var nets []mo.Network
	var dvpgs []mo.DistributedVirtualPortgroup
	var vms []mo.VirtualMachine
	for _, r := range []struct {
		kind  string
		props []string
		dst   interface{}
	}{
		{"Datacenter", []string{"name"}, &dcs},
		{"HostSystem", []string{"name"}, &hosts},
		{"ClusterComputeResource", []string{"name"}, &clusters},
		{"Network", []string{"name"}, &nets},
		{"DistributedVirtualPortgroup", []string{"name", "config.uplink"}, &dvpgs},
		{"VirtualMachine", []string{"name", "runtime.powerState", "runtime.host"}, &vms},
	} {
		if err := v.Retrieve(ctx, []string{r.kind}, r.props, r.dst); err != nil {
			return nil, fmt.Errorf("reading %s: %w", r.kind, err)
		}
	}
	if len(dcs) > 0 {
		inv.Datacenter = Object{MOR: dcs[0].Self.Value, Name: dcs[0].Name}
	}
	for _, h := range hosts {
		inv.Hosts = append(inv.Hosts, Object{MOR: h.Self.Value, Name: h.Name})
	}
	for _, cl := range clusters {
		inv.Clusters = append(inv.Clusters, Object{MOR: cl.Self.Value, Name: cl.Name})
	}
	uplink := map[string]bool{}
	for _, pg := range dvpgs {
		if pg.Config.Uplink != nil && *pg.Config.Uplink {
			uplink[pg.Self.Value] = true
		}
	}
	for _, n := range nets {
		if !uplink[n.Self.Value] {
			inv.PortGroups = append(inv.PortGroups, Object{MOR: n.Self.Value, Name: n.Name})
		}
	}
	for _, vm := range vms {
		o := Object{MOR: vm.Self.Value, Name: vm.Name, PowerState: string(vm.Runtime.PowerState)}
		if vm.Runtime.Host != nil {
			o.Host = vm.Runtime.Host.Value
		}
		inv.VMs = append(inv.VMs, o)
	}
	for _, list := range [][]Object{inv.Hosts, inv.Clusters, inv.PortGroups, inv.VMs} {
		sort.Slice(list, func(i, j int) bool { return list[i].MOR < list[j].MOR })
	}
	return inv, nil
}

// find returns the reference of the object of kind named name.
func (l *Lab) find(ctx context.Context, kind, name string) (types.ManagedObjectReference, error) {
	c := l.Client.Client
	v, err := view.NewManager(c).CreateContainerView(ctx, c.ServiceContent.RootFolder, []string{kind}, true)
	if err != nil {
		return types.ManagedObjectReference{}, err
	}
	defer func() { _ = v.Destroy(ctx) }()
	refs, err := v.Find(ctx, []string{kind}, property.Filter{"name": name})
	if err != nil {
		return types.ManagedObjectReference{}, err
	}
	if len(refs) != 1 {
		return types.ManagedObjectReference{}, fmt.Errorf("%d objects of kind %s named %q", len(refs), kind, name)
	}
	return refs[0], nil
}

// Power powers a VM on or off through the API.
func (l *Lab) Power(ctx context.Context, name string, on bool) error {
	ref, err := l.find(ctx, "VirtualMachine", name)
	if err != nil {
		return err
	}
	vm := object.NewVirtualMachine(l.Client.Client, ref)
	var task *object.Task
	if on {
		task, err = vm.PowerOn(ctx)
	} else {
		task, err = vm.PowerOff(ctx)
	}
	if err != nil {
		return err
	}
	return task.Wait(ctx)
}

// RenameVM renames a VM through the API.
func (l *Lab) RenameVM(ctx context.Context, name, to string) error {
	ref, err := l.find(ctx, "VirtualMachine", name)
	if err != nil {
		return err
	}
	task, err := object.NewVirtualMachine(l.Client.Client, ref).Rename(ctx, to)
	if err != nil {
		return err
	}
	return task.Wait(ctx)
}

// MoveNIC attaches a VM's first network adapter to the distributed port group pg through the API
// (one reconfiguration, as an administrator moving a vNIC does).
func (l *Lab) MoveNIC(ctx context.Context, name, pg string) error {
	ref, err := l.find(ctx, "VirtualMachine", name)
	if err != nil {
		return err
	}
	pgRef, err := l.find(ctx, "DistributedVirtualPortgroup", pg)
	if err != nil {
		return err
	}
	backing, err := object.NewDistributedVirtualPortgroup(l.Client.Client, pgRef).EthernetCardBackingInfo(ctx)
	if err != nil {
		return err
	}
	vm := object.NewVirtualMachine(l.Client.Client, ref)
	devices, err := vm.Device(ctx)
	if err != nil {
		return err
	}
	nics := devices.SelectByType((*types.VirtualEthernetCard)(nil))
	if len(nics) == 0 {
		return fmt.Errorf("VM %s has no network adapter", name)
	}
	nic := nics[0]
	nic.GetVirtualDevice().Backing = backing
	return vm.EditDevice(ctx, nic)
}

// RemoveHost removes a host through the API, with the VMs it runs (vCenter refuses to remove a
// host that still has VMs).
func (l *Lab) RemoveHost(ctx context.Context, name string) error {
	ref, err := l.find(ctx, "HostSystem", name)
	if err != nil {
		return err
	}
	var h mo.HostSystem
	if err := property.DefaultCollector(l.Client.Client).RetrieveOne(ctx, ref, []string{"vm"}, &h); err != nil {
		return err
	}
	for _, vmRef := range h.Vm {
		vm := object.NewVirtualMachine(l.Client.Client, vmRef)
		if task, err := vm.PowerOff(ctx); err == nil {
			_ = task.Wait(ctx) // already off is fine
		}
		task, err := vm.Destroy(ctx)
		if err == nil {
			err = task.Wait(ctx)
		}
		if err != nil {
			return fmt.Errorf("removing VM %s of host %s: %w", vmRef.Value, name, err)
		}
	}
	task, err := object.NewHostSystem(l.Client.Client, ref).Destroy(ctx)
	if err != nil {
		return err
	}
	return task.Wait(ctx)
}

// RenamePortGroup renames a port group. The simulator has no rename operation for networks, so
// the model is changed directly, which reports the change to property collectors as vCenter
// would.
func (l *Lab) RenamePortGroup(ctx context.Context, name, to string) error {
	ref, err := l.find(ctx, "Network", name)
	if err != nil {
		return err
	}
	obj := simulator.Map.Get(ref)
	if obj == nil {
		return fmt.Errorf("port group %s vanished", name)
	}
	simulator.Map.WithLock(obj, func() {
		if pg, ok := obj.(*simulator.DistributedVirtualPortgroup); ok {
			pg.Config.Name = to
		}
		simulator.Map.Update(obj, []types.PropertyChange{{Name: "name", Val: to}})
	})
	return nil
}

// TerminateSessions ends every session but the lab's own, as an administrator would from the
// side; it returns how many were ended.
func (l *Lab) TerminateSessions(ctx context.Context) (int, error) {
	c := l.Client.Client
	var sm mo.SessionManager
	if err := property.DefaultCollector(c).RetrieveOne(ctx, *c.ServiceContent.SessionManager,
		[]string{"sessionList", "currentSession"}, &sm); err != nil {
		return 0, err
	}
	var ids []string
	for _, s := range sm.SessionList {
		if sm.CurrentSession == nil || s.Key != sm.CurrentSession.Key {
			ids = append(ids, s.Key)
		}
	}
	if len(ids) == 0 {
		return 0, nil
	}
	return len(ids), l.Client.SessionManager.TerminateSession(ctx, ids)
}

// Handler serves the control endpoint: GET /inventory, POST /power?vm=NAME&state=on|off,
// /rename-vm?vm=NAME&to=NEW, /move-nic?vm=NAME&pg=NAME, /remove-host?host=NAME,
// /rename-portgroup?pg=NAME&to=NEW, /terminate-sessions. Changes answer once they are made.
func (l *Lab) Handler() http.Handler {
	mux := http.NewServeMux()
	reply := func(w http.ResponseWriter, v interface{}, err error) {
		w.Header().Set("Content-Type", "application/json")
		if err != nil {
			w.WriteHeader(http.StatusConflict)
			_ = json.NewEncoder(w).Encode(map[string]string{"error": err.Error()})
			return
		}
		_ = json.NewEncoder(w).Encode(v)
	}
	post := func(h func(r *http.Request) (interface{}, error)) http.HandlerFunc {
		return func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodPost {
				http.Error(w, "POST only", http.StatusMethodNotAllowed)
				return
			}
			v, err := h(r)
			reply(w, v, err)
		}
	}
	mux.HandleFunc("/inventory", func(w http.ResponseWriter, r *http.Request) {
		inv, err := l.Inventory(r.Context())
		reply(w, inv, err)
	})
	mux.HandleFunc("/power", post(func(r *http.Request) (interface{}, error) {
		q := r.URL.Query()
		return map[string]string{"ok": "power"}, l.Power(r.Context(), q.Get("vm"), q.Get("state") == "on")
	}))
	mux.HandleFunc("/rename-vm", post(func(r *http.Request) (interface{}, error) {
		q := r.URL.Query()
		return map[string]string{"ok": "renamed"}, l.RenameVM(r.Context(), q.Get("vm"), q.Get("to"))
	}))
	mux.HandleFunc("/move-nic", post(func(r *http.Request) (interface{}, error) {
		q := r.URL.Query()
		return map[string]string{"ok": "moved"}, l.MoveNIC(r.Context(), q.Get("vm"), q.Get("pg"))
	}))
	mux.HandleFunc("/remove-host", post(func(r *http.Request) (interface{}, error) {
		return map[string]string{"ok": "removed"}, l.RemoveHost(r.Context(), r.URL.Query().Get("host"))
	}))
	mux.HandleFunc("/rename-portgroup", post(func(r *http.Request) (interface{}, error) {
		q := r.URL.Query()
		return map[string]string{"ok": "renamed"}, l.RenamePortGroup(r.Context(), q.Get("pg"), q.Get("to"))
	}))
	mux.HandleFunc("/terminate-sessions", post(func(r *http.Request) (interface{}, error) {
		n, err := l.TerminateSessions(r.Context())
		return map[string]int{"terminated": n}, err
	}))
	return mux
}
