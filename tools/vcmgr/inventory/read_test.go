package inventory_test

import (
	"context"
	"reflect"
	"sort"
	"strings"
	"testing"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"

	"kyv/vcmgr/inventory"
	"kyv/vcmgr/labtest"
)

// A session ended from the side during a discovery read never yields an empty or partial
// answer: the read logs in again and returns everything.
func TestReadsSurviveASessionEndedFromTheSide(t *testing.T) {
	sim := labtest.Start(t)
	ctx := context.Background()
	_, s, hook := sim.Session(t)
	dc, err := inventory.FindDatacenter(ctx, s, "DC0", "")
	if err != nil {
		t.Fatal(err)
	}
	all := inventory.KindHosts | inventory.KindVMs
	want, err := inventory.Read(ctx, s, dc.Self, all)
	if err != nil || len(want.Hosts) == 0 || len(want.VMs) == 0 {
		t.Fatalf("first read: %v (%d hosts, %d VMs)", err, len(want.Hosts), len(want.VMs))
	}

	for _, tc := range []struct {
		name   string
		method string // the session ends just before this call
	}{
		{"before the view is made (a top-level fault)", "CreateContainerView"},
		{"between the view and the read (the view is gone)", "RetrievePropertiesEx"},
	} {
		t.Run(tc.name, func(t *testing.T) {
			ended := 0
			hook.Arm(tc.method, func() { ended = sim.TerminateOthers(t) })
			got, err := inventory.Read(ctx, s, dc.Self, all)
			if err != nil {
				t.Fatalf("read: %v", err)
			}
			if ended == 0 {
				t.Fatalf("no session was ended")
			}
			if len(got.Hosts) != len(want.Hosts) || len(got.VMs) != len(want.VMs) || len(got.Clusters) != len(want.Clusters) {
				t.Errorf("after the session ended: %d hosts, %d VMs, %d clusters; want %d, %d, %d",
					len(got.Hosts), len(got.VMs), len(got.Clusters), len(want.Hosts), len(want.VMs), len(want.Clusters))
			}
		})
	}

	t.Run("a read whose properties all come back missing", func(t *testing.T) {
		// Reading an object directly (no view) from a dead session answers the object with every
		// property missing and a NotAuthenticated fault in each.
		host := want.Hosts[0].Self
		hook.Arm("RetrievePropertiesEx", func() { sim.TerminateOthers(t) })
		var got mo.HostSystem
		err := s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			objs, err := retrieveOne(ctx, c, host)
			if err != nil {
				return err
			}
			if err := inventory.CheckMissing(objs); err != nil {
				return err
			}
			return mo.LoadObjectContent(objs, &got)
		})
		if err != nil || got.Name != want.Hosts[0].Name {
			t.Errorf("read of %s: %v, name %q; want %q", host.Value, err, got.Name, want.Hosts[0].Name)
		}
	})
}

func retrieveOne(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference) ([]types.ObjectContent, error) {
	req := types.RetrievePropertiesEx{This: c.ServiceContent.PropertyCollector, SpecSet: []types.PropertyFilterSpec{{
		ObjectSet: []types.ObjectSpec{{Obj: ref}},
		PropSet:   []types.PropertySpec{{Type: ref.Type, PathSet: []string{"name"}}},
	}}}
	res, err := retrieve(ctx, c, &req)
	if err != nil {
		return nil, err
	}
	return res, nil
}

// A names-only read lists the objects that a full read lists (a datacenter's record is made of
// it), uplink port groups left out alike, without the properties it does not need.
func TestNamesOnlyListsWhatAFullReadLists(t *testing.T) {
	sim := labtest.Start(t)
	ctx := context.Background()
	for _, obj := range simulator.Map.All("DistributedVirtualPortgroup") {
		if pg := obj.(*simulator.DistributedVirtualPortgroup); strings.Contains(pg.Name, "Uplinks") {
			simulator.Map.WithLock(pg, func() { pg.Config.Uplink = types.NewBool(true) })
		}
	}
	_, s, _ := sim.Session(t)
	dc, err := inventory.FindDatacenter(ctx, s, "DC0", "")
	if err != nil {
		t.Fatal(err)
	}
	kinds := inventory.KindHosts | inventory.KindPortGroups
	full, err := inventory.Read(ctx, s, dc.Self, kinds)
	if err != nil {
		t.Fatal(err)
	}
	names, err := inventory.Read(ctx, s, dc.Self, kinds|inventory.KindNamesOnly)
	if err != nil {
		t.Fatal(err)
	}
	refs := func(snap *inventory.Snapshot) (out []string) {
		for _, h := range snap.Hosts {
			out = append(out, h.Self.Value+"="+h.Name)
		}
		for _, c := range snap.Clusters {
			out = append(out, c.Self.Value+"="+c.Name)
		}
		for _, pg := range snap.PortGroups {
			out = append(out, pg.Ref.Value+"="+pg.Name)
		}
		sort.Strings(out)
		return out
	}
	want, got := refs(full), refs(names)
	if len(full.Hosts) == 0 || len(full.PortGroups) == 0 || !reflect.DeepEqual(got, want) {
		t.Errorf("names only: %v\nfull read: %v", got, want)
	}
	for _, pg := range full.PortGroups {
		if strings.Contains(pg.Name, "Uplinks") {
			t.Errorf("uplink port group %s listed", pg.Name)
		}
	}
	for _, h := range names.Hosts {
		if len(h.Vm) > 0 || h.Summary.Hardware != nil {
			t.Errorf("host %s read with its VMs or hardware", h.Name)
		}
	}
}
