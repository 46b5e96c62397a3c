package monitor_test

import (
	"context"
	"sync"
	"testing"
	"time"

	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/object"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/labtest"
	"kyv/vcmgr/monitor"
	"kyv/vcmgr/vsphere"
)

// sink records what the monitors queue.
type sink struct {
	mu   sync.Mutex
	msgs []proto.Message
}

func (s *sink) Enqueue(_ string, _ int32, m proto.Message) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.msgs = append(s.msgs, proto.Clone(m))
	return nil
}

func (s *sink) Drop(string) {}

// vmState folds the VM notifications into the state the connector would store, checking that
// every resynchronisation is whole: flagged resync first, more on all but the last, and as many
// VMs as want (never an empty or partial one).
func (s *sink) vmState(t *testing.T, want int) (map[string]string, int) {
	s.mu.Lock()
	defer s.mu.Unlock()
	state := map[string]string{}
	resyncs, inResync, count := 0, false, 0
	for _, m := range s.msgs {
		n, ok := m.(*pb.VIGlobalVMNotif)
		if !ok {
			continue
		}
		if n.GetResync() {
			if inResync {
				t.Errorf("a resynchronisation started before the previous one ended")
			}
			inResync, count = true, 0
		}
		for _, e := range n.GetVmNotifyList() {
			if e.GetOperation() == "leave" {
				delete(state, e.GetVmInfo().GetManagedObjectId())
				continue
			}
			state[e.GetVmInfo().GetManagedObjectId()] = e.GetVmInfo().GetPowerstate()
			if inResync {
				count++
			}
		}
		if inResync && !n.GetMore() {
			inResync = false
			resyncs++
			if count != want {
				t.Errorf("resynchronisation %d carried %d VMs, want %d", resyncs, count, want)
			}
		}
	}
	return state, resyncs
}

// startLab starts the simulator and returns a session's pool with its hook, and the VMs.
func startLab(t *testing.T) (*labtest.Sim, *vsphere.Pool, *labtest.Hook, []*object.VirtualMachine) {
	t.Helper()
	sim := labtest.Start(t)
	pool, _, hook := sim.Session(t)
	vms, err := find.NewFinder(sim.Admin.Client, true).VirtualMachineList(context.Background(), "/DC0/vm/*")
	if err != nil {
		t.Fatal(err)
	}
	return sim, pool, hook, vms
}

// startVMMonitor starts the VM monitor of cloud c1 on the simulator's datacenter.
func startVMMonitor(ctx context.Context, sim *labtest.Sim, pool *vsphere.Pool, out *sink) *monitor.Manager {
	m := monitor.NewManager(pool, out, monitor.Options{Batch: 3, MaxWait: time.Second, Backoff: 10 * time.Millisecond})
	m.Start(ctx, monitor.VM, &pb.VIVcenterMonitorReq{CloudUuid: proto.String("c1"), DcUuid: proto.String("datacenter-2-c1"),
		Admin: &pb.VIAdminCredentials{VcenterUrl: proto.String(sim.URL), Name: proto.String(labtest.User),
			Password: proto.String(labtest.Password)}})
	return m
}

func waitFor(t *testing.T, what string, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(20 * time.Second)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatalf("timed out waiting for %s", what)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// A VM monitor whose session is ended from the side, at its start or while it waits for
// changes, logs in again and resynchronises in full; a change made meanwhile arrives.
func TestVMMonitorSurvivesSessionsEndedFromTheSide(t *testing.T) {
	for _, tc := range []struct {
		name   string
		before string // the session ends just before this call
	}{
		{"at the first wait", "WaitForUpdatesEx"},
		{"while making the collector", "CreatePropertyCollector"},
		{"while waiting for changes", ""},
	} {
		t.Run(tc.name, func(t *testing.T) {
			ctx := context.Background()
			sim, pool, hook, vms := startLab(t)
			if tc.before != "" {
				hook.Arm(tc.before, func() { sim.TerminateOthers(t) })
			}
			out := &sink{}
			m := startVMMonitor(ctx, sim, pool, out)
			defer m.StopAll()
			waitFor(t, "the first resynchronisation", func() bool { _, n := out.vmState(t, len(vms)); return n >= 1 })
			if tc.before == "" {
				sim.TerminateOthers(t)
			}
			task, err := vms[0].PowerOff(ctx)
			if err == nil {
				err = task.Wait(ctx)
			}
			if err != nil {
				t.Fatal(err)
			}
			waitFor(t, "the change", func() bool { st, _ := out.vmState(t, len(vms)); return st[vms[0].Reference().Value] == "poweredOff" })
			if tc.before == "" {
				// The monitor notices the lost session at its next wait and resynchronises.
				waitFor(t, "the resynchronisation after the session ended", func() bool { _, n := out.vmState(t, len(vms)); return n >= 2 })
			}
			st, _ := out.vmState(t, len(vms))
			if len(st) != len(vms) {
				t.Errorf("%d VMs known, want %d", len(st), len(vms))
			}
		})
	}
}

// liveOps counts the operations of the VM notifications that are not part of a resynchronisation.
func (s *sink) liveOps() map[string]int {
	s.mu.Lock()
	defer s.mu.Unlock()
	ops := map[string]int{}
	inResync := false
	for _, m := range s.msgs {
		n, ok := m.(*pb.VIGlobalVMNotif)
		if !ok {
			continue
		}
		if n.GetResync() {
			inResync = true
		}
		if !inResync {
			for _, e := range n.GetVmNotifyList() {
				ops[e.GetOperation()]++
			}
		}
		if inResync && !n.GetMore() {
			inResync = false
		}
	}
	return ops
}

// VMs destroyed while an answer of the collector is lost (the connection broke after the server
// had sent it, or govmomi's simulator failed mid-answer, which it does when a VM changed and was
// destroyed within one of its update rounds) leave as live changes; nothing else is sent and the
// monitor does not start over.
func TestVMMonitorSendsTheLeavesOfALostAnswer(t *testing.T) {
	for _, tc := range []struct {
		name string
		lose bool // the hook drops the answer; otherwise the simulator fails on its own
	}{
		{"answer dropped on the way", true},
		{"simulator failing mid-answer", false},
	} {
		t.Run(tc.name, func(t *testing.T) {
			ctx := context.Background()
			sim, pool, hook, vms := startLab(t)
			gone := vms[:2]
			destroy := func() {
				for _, vm := range gone {
					task, err := vm.PowerOff(ctx)
					if err == nil {
						err = task.Wait(ctx)
					}
					if err == nil {
						task, err = vm.Destroy(ctx)
					}
					if err == nil {
						err = task.Wait(ctx)
					}
					if err != nil {
						t.Errorf("destroying %s: %v", vm.Reference().Value, err)
					}
				}
			}
			out := &sink{}
			m := startVMMonitor(ctx, sim, pool, out)
			defer m.StopAll()
			waitFor(t, "the first resynchronisation", func() bool { _, n := out.vmState(t, len(vms)); return n >= 1 })
			if tc.lose {
				hook.ArmLosingAnswer("WaitForUpdatesEx", destroy)
			} else {
				destroy()
			}
			waitFor(t, "the leaves", func() bool { st, _ := out.vmState(t, len(vms)); return len(st) == len(vms)-len(gone) })
			st, resyncs := out.vmState(t, len(vms))
			for _, vm := range gone {
				if _, ok := st[vm.Reference().Value]; ok {
					t.Errorf("%s is still known", vm.Reference().Value)
				}
			}
			if resyncs != 1 {
				t.Errorf("%d resynchronisations, want 1", resyncs)
			}
			// Power changes of the destroyed VMs may come before their leaves; nothing else.
			ops := out.liveOps()
			if ops["leave"] != len(gone) || ops["enter"] != 0 || ops["modify"] > len(gone) {
				t.Errorf("live operations %v, want %d leaves and no other change", ops, len(gone))
			}
		})
	}
}
