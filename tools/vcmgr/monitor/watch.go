package monitor

import (
	"context"
	"fmt"
	"log"
	"os"
	"time"

	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/session"
	"github.com/vmware/govmomi/view"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"

	"kyv/vcmgr/inventory"
	"kyv/vcmgr/records"
	"kyv/vcmgr/vsphere"
)

// kinds watched by each monitor. The VM monitor also watches port group names, which VM
// records carry.
var watched = map[Kind][]string{
	VM:       {"VirtualMachine", "Network"},
	Resource: {"HostSystem", "ClusterComputeResource", "Network"},
}

// debugChanges logs every live change (VCMGR_DEBUG_CHANGES=1).
var debugChanges = os.Getenv("VCMGR_DEBUG_CHANGES") == "1"

// maxObjectUpdates bounds one answer of the collector; larger sets come in truncated pieces.
const maxObjectUpdates = 1000

// watch runs one property-collector session of the monitor: the initial state as a
// resynchronisation, then live changes, until an error. synced tells whether the
// resynchronisation was sent. The resynchronisation is sent only once the whole initial state
// has been read, so a read that fails half-way sends nothing.
func (m *Manager) watch(ctx context.Context, mo *mon, s *vsphere.Session) (synced bool, err error) {
	started := time.Now()
	c, _ := s.Client()
	dc := types.ManagedObjectReference{Type: "Datacenter", Value: records.MOR(mo.dcUUID, mo.cloud)}
	pc, err := property.DefaultCollector(c).Create(ctx)
	if err != nil {
		return false, fmt.Errorf("creating a property collector: %w", err)
	}
	defer func() {
		cctx, cancel := vsphere.Cleanup()
		defer cancel()
		_ = pc.Destroy(cctx)
	}()
	v, err := view.NewManager(c).CreateContainerView(ctx, dc, watched[mo.kind], true)
	if err != nil {
		return false, fmt.Errorf("creating a view of %s: %w", dc.Value, err)
	}
	defer func() {
		cctx, cancel := vsphere.Cleanup()
		defer cancel()
		_ = v.Destroy(cctx)
	}()

	filter := types.PropertyFilterSpec{ObjectSet: []types.ObjectSpec{{
		Obj: v.Reference(), Skip: types.NewBool(true),
		SelectSet: []types.BaseSelectionSpec{&types.TraversalSpec{Type: "ContainerView", Path: "view"}},
	}}}
	for _, k := range watched[mo.kind] {
		props := inventory.Props[k]
		if mo.kind == VM && k == "Network" {
			props = []string{"name"}
		}
		filter.PropSet = append(filter.PropSet, types.PropertySpec{Type: k, PathSet: props})
		if k == "Network" && mo.kind == Resource {
			filter.PropSet = append(filter.PropSet, types.PropertySpec{Type: "DistributedVirtualPortgroup", PathSet: inventory.Props["DistributedVirtualPortgroup"]})
		}
	}
	if mo.kind == Resource {
		// The datacenter itself, for its name.
		filter.ObjectSet = append(filter.ObjectSet, types.ObjectSpec{Obj: dc})
		filter.PropSet = append(filter.PropSet, types.PropertySpec{Type: "Datacenter", PathSet: []string{"name"}})
	}
	// Whole properties: a change inside one (a device's backing, an option, a guest address) is
	// reported as the property named in the filter. Nested paths are applied all the same.
	if err := pc.CreateFilter(ctx, types.CreateFilter{Spec: filter, PartialUpdates: false}); err != nil {
		return false, fmt.Errorf("creating the filter on %s: %w", dc.Value, err)
	}

	// Answers read as inventory reads are: VMs' devices trimmed to their network adapters, large
	// answers decoded on every core.
	waits := inventory.ReadClient(c)
	st := newState()
	render := newRenderer(mo, dc.Value, st)
	maxWait := int32((m.opt.MaxWait + time.Second - 1) / time.Second)
	req := types.WaitForUpdatesEx{This: pc.Reference(), Options: &types.WaitOptions{
		MaxWaitSeconds: &maxWait, MaxObjectUpdates: maxObjectUpdates}}
	initial := true
	retried, reread := false, false
	var waited time.Duration // in the initial answers
	for {
		if reread {
			reread = false
			changes, err := m.reread(ctx, c, pc.Reference(), filter, st)
			if err != nil {
				return synced, err
			}
			if err := m.sendLive(mo, render, changes); err != nil {
				return true, err
			}
		}
		asked := time.Now()
		res, err := methods.WaitForUpdatesEx(ctx, waits, &req)
		if initial {
			waited += time.Since(asked)
		}
		if err != nil && vsphere.IsTransport(err) && !retried && ctx.Err() == nil {
			// A kept-alive connection that the server closed meanwhile fails one call: the
			// same wait is asked again before the link counts as lost. The failed answer may
			// have carried changes that the server will not repeat (govmomi's simulator drops
			// them when it fails mid-answer), so the watched objects are read again first and
			// the differences sent as live changes.
			retried, reread = true, !initial
			continue
		}
		if err != nil {
			return synced, fmt.Errorf("waiting for changes under %s: %w", dc.Value, err)
		}
		retried = false
		set := res.Returnval
		if set == nil {
			if initial {
				set = &types.UpdateSet{Version: req.Version}
			} else {
				continue
			}
		}
		req.Version = set.Version
		changes, stale, err := st.apply(set)
		if err != nil {
			return synced, err
		}
		if len(stale) > 0 {
			// Changes that could not be applied leave those objects unknown: they are read again
			// before anything of them is sent.
			if err := m.refresh(ctx, c, pc.Reference(), filter, st, stale); err != nil {
				return synced, err
			}
		}
		if initial {
			if set.Truncated != nil && *set.Truncated {
				continue
			}
			initial = false
			if render.empty() {
				// A collector of a dead session may see nothing at all.
				if err := checkAlive(ctx, c); err != nil {
					return false, err
				}
			}
			msgs := render.resync(m.opt.Batch)
			for _, msg := range msgs {
				if err := m.send(mo, render.method(), msg); err != nil {
					return true, err
				}
			}
			synced = true
			log.Printf("monitor: %s monitor of cloud %s queued its resynchronisation: %d objects in %d messages, %.1f s after it started watching (%.1f s in vCenter's answers)",
				mo.kind, mo.cloud, len(st.objs), len(msgs), time.Since(started).Seconds(), waited.Seconds())
			continue
		}
		if err := m.sendLive(mo, render, changes); err != nil {
			return true, err
		}
	}
}

// sendLive sends live changes; an error when the monitor was stopped or replaced, or its
// notification was refused.
func (m *Manager) sendLive(mo *mon, render *renderer, changes []change) error {
	if debugChanges {
		for _, ch := range changes {
			log.Printf("monitor: %s monitor of cloud %s: %s %s %v", mo.kind, mo.cloud, ch.op, ch.ref.Value, ch.names)
		}
	}
	for _, msg := range render.live(changes, m.opt.Batch) {
		if err := m.send(mo, render.method(), msg); err != nil {
			return err
		}
	}
	return nil
}

// refresh reads the given objects again with the monitor's collector and puts them in the
// state's place.
func (m *Manager) refresh(ctx context.Context, c *vim25.Client, pc types.ManagedObjectReference, filter types.PropertyFilterSpec,
	st *state, refs []types.ManagedObjectReference) error {
	spec := types.PropertyFilterSpec{PropSet: filter.PropSet}
	for _, ref := range refs {
		spec.ObjectSet = append(spec.ObjectSet, types.ObjectSpec{Obj: ref})
	}
	objs, err := inventory.Retrieve(ctx, c, pc, spec)
	if err != nil {
		return fmt.Errorf("reading %d changed objects again: %w", len(refs), err)
	}
	return st.replace(objs)
}

// reread reads every watched object again with the monitor's collector and folds the read into
// the state; it returns the differences. A read that comes back empty while objects were known
// is taken only from a session that is still logged in.
func (m *Manager) reread(ctx context.Context, c *vim25.Client, pc types.ManagedObjectReference, filter types.PropertyFilterSpec, st *state) ([]change, error) {
	objs, err := inventory.Retrieve(ctx, c, pc, filter)
	if err != nil {
		return nil, fmt.Errorf("reading the watched objects again: %w", err)
	}
	if len(objs) == 0 && len(st.objs) > 0 {
		if err := checkAlive(ctx, c); err != nil {
			return nil, err
		}
	}
	return st.reconcile(objs)
}

// checkAlive returns a NotAuthenticated fault when the session is no longer logged in.
func checkAlive(ctx context.Context, c *vim25.Client) error {
	us, err := session.NewManager(c).UserSession(ctx)
	if err != nil {
		return err
	}
	if us == nil {
		return soap.WrapVimFault(&types.NotAuthenticated{})
	}
	return nil
}
