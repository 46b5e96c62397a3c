package monitor

import (
	"sort"

	"github.com/vmware/govmomi/vim25/mo"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/notify"
	"kyv/vcmgr/records"
)

// deleted names the datacenter of an object that left, so that the connector finds the stored
// record by its reference.
const deleted = "DELETE"

// renderer turns a monitor's state and changes into notifications for its cloud.
type renderer struct {
	mo    *mon
	dcMOR string
	st    *state
}

func newRenderer(m *mon, dcMOR string, st *state) *renderer {
	return &renderer{mo: m, dcMOR: dcMOR, st: st}
}

func (r *renderer) method() int32 {
	if r.mo.kind == VM {
		return notify.MethodVMNotif
	}
	return notify.MethodResNotif
}

// netNames names the port groups of the state by reference.
func (r *renderer) netNames() map[string]string {
	names := map[string]string{}
	for ref, o := range r.st.objs {
		if pg, ok := records.PortGroupOf(deref(o)); ok {
			names[ref.Value] = pg.Name
		}
	}
	return names
}

// deref turns a pointer to a managed object into its value, as records.PortGroupOf expects.
func deref(o mo.Reference) interface{} {
	switch x := o.(type) {
	case *mo.Network:
		return *x
	case *mo.DistributedVirtualPortgroup:
		return *x
	case *mo.OpaqueNetwork:
		return *x
	}
	return o
}

// sorted returns the state's objects whose references are of type kind, by reference.
func (r *renderer) sorted(kinds ...string) []mo.Reference {
	var out []mo.Reference
	for ref, o := range r.st.objs {
		for _, k := range kinds {
			if ref.Type == k {
				out = append(out, o)
			}
		}
	}
	sort.Slice(out, func(i, j int) bool { return out[i].Reference().Value < out[j].Reference().Value })
	return out
}

func (r *renderer) empty() bool {
	if r.mo.kind == VM {
		return len(r.sorted("VirtualMachine")) == 0
	}
	return len(r.st.objs) == 0
}

func (r *renderer) resync(batch int) []proto.Message {
	if r.mo.kind == VM {
		return r.vmResync(batch)
	}
	return r.resourceResync(batch)
}

func (r *renderer) live(changes []change, batch int) []proto.Message {
	if r.mo.kind == VM {
		return r.vmLive(changes, batch)
	}
	return r.resourceLive(changes, batch)
}

// --- VMs ---------------------------------------------------------------------------------------

func (r *renderer) vmMsg() *pb.VIGlobalVMNotif {
	return &pb.VIGlobalVMNotif{VcenterUrl: proto.String(r.mo.url), DcUuid: proto.String(r.mo.dcUUID)}
}

func (r *renderer) vmEntry(vm *mo.VirtualMachine, op string, names map[string]string) *pb.VIVMNotif {
	dc := r.dcMOR
	if op == "leave" {
		dc = deleted
	}
	info := records.VM(vm, r.dcMOR, r.mo.cloud, names)
	return &pb.VIVMNotif{Datacenter: proto.String(dc), Operation: proto.String(op), VmInfo: info}
}

// vmResync renders every VM, in batches: resync on the first, more on all but the last.
func (r *renderer) vmResync(batch int) []proto.Message {
	names := r.netNames()
	var out []proto.Message
	cur := r.vmMsg()
	cur.Resync = proto.Bool(true)
	for _, o := range r.sorted("VirtualMachine") {
		if len(cur.VmNotifyList) == batch {
			cur.More = proto.Bool(true)
			out = append(out, cur)
			cur = r.vmMsg()
		}
		cur.VmNotifyList = append(cur.VmNotifyList, r.vmEntry(o.(*mo.VirtualMachine), "enter", names))
	}
	cur.More = proto.Bool(false)
	return append(out, cur)
}

func (r *renderer) vmLive(changes []change, batch int) []proto.Message {
	names := r.netNames()
	var out []proto.Message
	cur := r.vmMsg()
	for _, c := range changes {
		var vm *mo.VirtualMachine
		if c.op == "leave" {
			vm, _ = c.old.(*mo.VirtualMachine)
		} else {
			vm, _ = r.st.objs[c.ref].(*mo.VirtualMachine)
		}
		if vm == nil {
			continue // a port group: its name is kept for the VMs' vNICs
		}
		if len(cur.VmNotifyList) == batch {
			out = append(out, cur)
			cur = r.vmMsg()
		}
		cur.VmNotifyList = append(cur.VmNotifyList, r.vmEntry(vm, c.op, names))
	}
	if len(cur.VmNotifyList) > 0 {
		out = append(out, cur)
	}
	return out
}

// --- Hosts, clusters, port groups, datacenter ---------------------------------------------------

func (r *renderer) resMsg() *pb.VIGlobalResourceNotif {
	return &pb.VIGlobalResourceNotif{VcenterUrl: proto.String(r.mo.url), DcUuid: proto.String(r.mo.dcUUID)}
}

func (r *renderer) clusterName(h *mo.HostSystem) string {
	if h.Parent == nil {
		return ""
	}
	if c, ok := r.st.objs[*h.Parent].(*mo.ClusterComputeResource); ok {
		return c.Name
	}
	return ""
}

// addObject appends the notification of one object to msg; false when the object is not one
// the connector keeps (an uplink port group, the datacenter).
func (r *renderer) addObject(msg *pb.VIGlobalResourceNotif, o mo.Reference, op string) bool {
	dc := r.dcMOR
	if op == "leave" {
		dc = deleted
	}
	switch x := o.(type) {
	case *mo.HostSystem:
		msg.HostNotifyList = append(msg.HostNotifyList, &pb.VIHostNotif{Datacenter: proto.String(dc),
			Operation: proto.String(op), HostInfo: records.Host(x, r.clusterName(x), r.mo.cloud)})
	case *mo.ClusterComputeResource:
		info := records.Cluster(x, r.dcMOR, r.mo.cloud)
		if op == "leave" {
			info.DatacenterManagedObjectId = proto.String(deleted)
		}
		msg.ClusterNotifyList = append(msg.ClusterNotifyList, &pb.VIClusterNotif{Operation: proto.String(op), ClusterInfo: info})
	default:
		pg, ok := records.PortGroupOf(deref(o))
		if !ok || pg.Uplink {
			return false
		}
		msg.PgNotifyList = append(msg.PgNotifyList, &pb.VIPGNotif{Datacenter: proto.String(dc),
			Operation: proto.String(op), PgInfo: records.NW(pg, r.dcMOR, r.mo.cloud)})
	}
	return true
}

func (r *renderer) dcEntry(op string) *pb.VIDCNotif {
	name := ""
	for ref, o := range r.st.objs {
		if ref.Type == "Datacenter" {
			name = o.(*mo.Datacenter).Name
		}
	}
	return &pb.VIDCNotif{Operation: proto.String(op), DcInfo: &pb.VIDCInfo{Name: proto.String(name),
		ManagedObjectId: proto.String(r.dcMOR), Uuid: proto.String(records.UUID(r.dcMOR, r.mo.cloud))}}
}

func size(m *pb.VIGlobalResourceNotif) int {
	return len(m.HostNotifyList) + len(m.ClusterNotifyList) + len(m.PgNotifyList)
}

// resourceResync renders the datacenter (first batch), then hosts, clusters and port groups.
func (r *renderer) resourceResync(batch int) []proto.Message {
	var out []proto.Message
	cur := r.resMsg()
	cur.Resync = proto.Bool(true)
	cur.DcNotifyList = append(cur.DcNotifyList, r.dcEntry("enter"))
	for _, kinds := range [][]string{{"HostSystem"}, {"ClusterComputeResource"}, {"Network", "DistributedVirtualPortgroup", "OpaqueNetwork"}} {
		for _, o := range r.sorted(kinds...) {
			if size(cur) == batch {
				cur.More = proto.Bool(true)
				out = append(out, cur)
				cur = r.resMsg()
			}
			r.addObject(cur, o, "enter")
		}
	}
	cur.More = proto.Bool(false)
	return append(out, cur)
}

func (r *renderer) resourceLive(changes []change, batch int) []proto.Message {
	var out []proto.Message
	cur := r.resMsg()
	flush := func() {
		if size(cur) > 0 || len(cur.DcNotifyList) > 0 {
			out = append(out, cur)
			cur = r.resMsg()
		}
	}
	for _, c := range changes {
		if size(cur) >= batch {
			flush()
		}
		if c.ref.Type == "Datacenter" {
			if c.op == "modify" {
				cur.DcNotifyList = append(cur.DcNotifyList, r.dcEntry("modify"))
			}
			continue
		}
		o := c.old
		if c.op != "leave" {
			o = r.st.objs[c.ref]
		}
		if o == nil {
			continue
		}
		r.addObject(cur, o, c.op)
		// Hosts carry their cluster's name: a renamed cluster renames them too.
		if cl, ok := o.(*mo.ClusterComputeResource); ok && c.op == "modify" && contains(c.names, "name") {
			for _, h := range cl.Host {
				if host, ok := r.st.objs[h].(*mo.HostSystem); ok {
					r.addObject(cur, host, "modify")
				}
			}
		}
	}
	flush()
	return out
}

func contains(list []string, s string) bool {
	for _, x := range list {
		if x == s {
			return true
		}
	}
	return false
}
