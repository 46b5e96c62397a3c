package monitor_test

import (
	"context"
	"sync"
	"testing"
	"time"

	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/labtest"
	"kyv/vcmgr/monitor"
	"kyv/vcmgr/notify"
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
func startVMMonitor(ctx context.Context, sim *labtest.Sim, pool *vsphere.Pool, out monitor.Sink) *monitor.Manager {
	m := monitor.NewManager(pool, out, monitor.Options{Batch: 3, MaxWait: time.Second, Backoff: 10 * time.Millisecond})
	m.Start(ctx, monitor.VM, &pb.VIVcenterMonitorReq{CloudUuid: proto.String("c1"), DcUuid: proto.String("datacenter-2-c1"),
		Admin: &pb.VIAdminCredentials{VcenterUrl: proto.String(sim.URL), Name: proto.String(labtest.User),
			Password: proto.String(labtest.Password)}}, "")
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

// faultySink is a sink whose n-th message (1-based) of a VM stream panics or is refused as by a
// full queue; a drop forgets what the stream queued, as the notifier does.
type faultySink struct {
	sink
	at     int
	panics bool
	seen   int
	drops  map[string]int
}

func (s *faultySink) Enqueue(stream string, method int32, m proto.Message) error {
	s.mu.Lock()
	s.seen++
	hit := s.seen == s.at
	s.mu.Unlock()
	if hit && s.panics {
		panic("a fault in the monitor")
	}
	if hit {
		return notify.ErrQueueFull
	}
	return s.sink.Enqueue(stream, method, m)
}

func (s *faultySink) Drop(stream string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.drops == nil {
		s.drops = map[string]int{}
	}
	s.drops[stream]++
	s.msgs = nil // these tests run one stream
}

func (s *faultySink) dropped(stream string) int {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.drops[stream]
}

// A monitor whose notification is refused by a full queue, or that panics, starts over with a
// complete resynchronisation; the process and the other monitors go on.
func TestAMonitorStartsOverAfterALostNotificationOrAFault(t *testing.T) {
	for _, tc := range []struct {
		name   string
		panics bool
	}{
		{"a notification refused by a full queue", false},
		{"a panic", true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			sim, pool, _, vms := startLab(t)
			out := &faultySink{at: 2, panics: tc.panics} // the second message of the first resynchronisation
			m := startVMMonitor(context.Background(), sim, pool, out)
			defer m.StopAll()
			drops := out.dropped("vm:c1") // the start's
			waitFor(t, "a complete resynchronisation", func() bool { _, n := out.vmState(t, len(vms)); return n >= 1 })
			if out.dropped("vm:c1") == drops {
				t.Errorf("the queued part of the resynchronisation that failed was not dropped")
			}
			if m.Count(monitor.VM) != 1 {
				t.Errorf("the monitor ended")
			}
		})
	}
}

// Monitors stop once the connector that started them has had no connection for the time set;
// a connection that comes back in time keeps them, and other connectors' monitors run on.
func TestMonitorsStopWhenTheirConnectorIsGone(t *testing.T) {
	sim, pool, _, _ := startLab(t)
	clock := labtest.NewFakeClock()
	out := &sink{}
	m := monitor.NewManager(pool, out, monitor.Options{Batch: 3, MaxWait: time.Second, Backoff: 10 * time.Millisecond,
		ConnectorGone: 10 * time.Minute, Clock: clock})
	defer m.StopAll()
	admin := &pb.VIAdminCredentials{VcenterUrl: proto.String(sim.URL), Name: proto.String(labtest.User), Password: proto.String(labtest.Password)}
	start := func(kind monitor.Kind, cloud, origin string) {
		m.Start(context.Background(), kind, &pb.VIVcenterMonitorReq{CloudUuid: proto.String(cloud),
			DcUuid: proto.String("datacenter-2-" + cloud), Admin: admin}, origin)
	}
	m.ConnOpened("10.0.0.1")
	m.ConnOpened("10.0.0.1") // the first connector has two connections
	m.ConnOpened("10.0.0.2")
	start(monitor.VM, "c1", "10.0.0.1")
	start(monitor.Resource, "c1", "10.0.0.1")
	start(monitor.VM, "c2", "10.0.0.2")

	for _, step := range []struct {
		name        string
		do          func()
		vms, others int // running monitors: VM, resource
	}{
		{"one of two connections closes", func() { m.ConnClosed("10.0.0.1"); clock.Advance(time.Hour) }, 2, 1},
		{"the last one closes; not long enough", func() { m.ConnClosed("10.0.0.1"); clock.Advance(9 * time.Minute) }, 2, 1},
		{"a connection comes back and closes again", func() {
			m.ConnOpened("10.0.0.1")
			m.ConnClosed("10.0.0.1")
			clock.Advance(9 * time.Minute)
		}, 2, 1},
		{"gone for the time set", func() { clock.Advance(time.Minute) }, 1, 0},
		{"the other connector's monitor is still running", func() { clock.Advance(time.Hour) }, 1, 0},
	} {
		step.do()
		if v, r := m.Count(monitor.VM), m.Count(monitor.Resource); v != step.vms || r != step.others {
			t.Errorf("%s: %d VM and %d resource monitors, want %d and %d", step.name, v, r, step.vms, step.others)
		}
	}
}

// A change that cannot be applied to the monitor's state (here, the answer carrying a VM's power
// change is rewritten to a nested path of a device the VM does not have) makes the monitor read
// the VM again: the modify it sends carries the VM as vCenter has it, not as it was.
func TestAChangeThatCannotBeAppliedIsReadAgain(t *testing.T) {
	ctx := context.Background()
	sim, pool, hook, vms := startLab(t)
	out := &sink{}
	m := startVMMonitor(ctx, sim, pool, out)
	defer m.StopAll()
	waitFor(t, "the first resynchronisation", func() bool { _, n := out.vmState(t, len(vms)); return n >= 1 })
	vm := vms[0].Reference()
	hook.RewriteAnswer("WaitForUpdatesEx", func(res soap.HasFault) bool {
		set := res.(*methods.WaitForUpdatesExBody).Res.Returnval
		if set == nil {
			return false
		}
		for _, fs := range set.FilterSet {
			for _, ou := range fs.ObjectSet {
				for i, ch := range ou.ChangeSet {
					if ou.Obj == vm && ch.Name == "runtime.powerState" {
						ou.ChangeSet[i] = types.PropertyChange{Name: "config.hardware.device[999999].backing", Op: types.PropertyChangeOpAssign,
							Val: types.VirtualEthernetCardNetworkBackingInfo{}}
						return true
					}
				}
			}
		}
		return false
	})
	task, err := vms[0].PowerOff(ctx)
	if err == nil {
		err = task.Wait(ctx)
	}
	if err != nil {
		t.Fatal(err)
	}
	waitFor(t, "the power change", func() bool { st, _ := out.vmState(t, len(vms)); return st[vm.Value] == "poweredOff" })
	if _, n := out.vmState(t, len(vms)); n != 1 {
		t.Errorf("%d resynchronisations, want 1: the VM alone is read again", n)
	}
}
