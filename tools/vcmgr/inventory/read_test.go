package inventory_test

import (
	"context"
	"testing"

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
