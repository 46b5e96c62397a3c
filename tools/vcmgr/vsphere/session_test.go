package vsphere_test

import (
	"context"
	"errors"
	"fmt"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/task"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"

	"kyv/vcmgr/labtest"
	"kyv/vcmgr/vsphere"
)

func TestPasswordsAreCheckedAndARefusalKeepsTheSession(t *testing.T) {
	sim := labtest.Start(t)
	ctx := context.Background()
	pool := vsphere.NewPool(vsphere.Options{}, nil)
	good := sim.Account()
	s, err := pool.Session(ctx, good)
	if err != nil {
		t.Fatal(err)
	}
	_, gen := s.Client()

	for _, tc := range []struct {
		name      string
		acct      vsphere.Account
		wantLogin bool // refused as bad credentials
	}{
		{"the same account reuses the session", good, false},
		{"a wrong password is refused with vCenter's text", vsphere.Account{URL: good.URL, User: good.User, Password: "wrong"}, true},
		{"the address without its path is the same vCenter", vsphere.Account{URL: strings.TrimSuffix(good.URL, "/sdk"), User: good.User, Password: good.Password}, false},
		{"no address: the user's session with that password", vsphere.Account{User: good.User, Password: good.Password}, false},
	} {
		t.Run(tc.name, func(t *testing.T) {
			got, err := pool.Session(ctx, tc.acct)
			if tc.wantLogin {
				le, ok := err.(*vsphere.LoginError)
				if !ok || le.Text == "" {
					t.Fatalf("got %v, want a login refusal with a text", err)
				}
				return
			}
			if err != nil || got != s {
				t.Fatalf("got %v (%v), want the first session", got, err)
			}
		})
	}
	if _, g := s.Client(); g != gen {
		t.Errorf("the session was logged in again (generation %d, was %d)", g, gen)
	}
	// The refused password did not replace the session: it still reads.
	if _, err := pool.Session(ctx, good); err != nil {
		t.Errorf("session after a refused password: %v", err)
	}
}

// refusal is a failure of this side, as the service's refusals and unusable SE images are.
type refusal struct{}

func (refusal) Error() string { return "refused here" }
func (refusal) Local() bool   { return true }

// Each kind of failure, of a read (Do) and of a change (Once), made by the simulator's hook on
// real calls: how often the operation runs, the failure's class, and whether the link is reported
// down. Only reads run again (after a re-login, or once after a broken connection); only
// failures to reach vCenter take the link down.
func TestFailuresByClass(t *testing.T) {
	sim := labtest.Start(t)
	vms, err := find.NewFinder(sim.Admin.Client, true).VirtualMachineList(context.Background(), "/DC0/vm/*")
	if err != nil {
		t.Fatal(err)
	}
	vm := vms[0].Reference()
	odd := errors.New("something odd")
	read := func(ctx context.Context, c *vim25.Client) error {
		var f mo.Folder
		return property.DefaultCollector(c).RetrieveOne(ctx, c.ServiceContent.RootFolder, []string{"name"}, &f)
	}
	change := func(ctx context.Context, c *vim25.Client) error {
		t, err := object.NewVirtualMachine(c, vm).Reconfigure(ctx, types.VirtualMachineConfigSpec{Annotation: "changed"})
		if err == nil {
			_, err = vsphere.WaitTask(ctx, c, t)
		}
		return err
	}
	const readCall, changeCall = "RetrieveProperties", "ReconfigVM_Task"
	for _, tc := range []struct {
		name      string
		write     bool
		arm       func(h *labtest.Hook)
		op        func(ctx context.Context, c *vim25.Client) error // instead of read or change
		expired   bool                                             // the caller's deadline has passed
		wantRuns  int
		wantClass vsphere.Class
		wantOK    bool
		wantDown  bool
		relogin   bool // the session was logged in again
	}{
		{name: "read: vCenter's SOAP fault", arm: func(h *labtest.Hook) { h.Fail(readCall, 1, labtest.Fault(&types.InvalidArgument{})) },
			wantRuns: 1, wantClass: vsphere.ClassFault},
		{name: "read: a refusal of ours", op: func(context.Context, *vim25.Client) error { return fmt.Errorf("reading: %w", refusal{}) },
			wantRuns: 1, wantClass: vsphere.ClassLocal},
		{name: "read: an unknown error", arm: func(h *labtest.Hook) { h.Fail(readCall, 1, odd) }, wantRuns: 1, wantClass: vsphere.ClassLocal},
		{name: "read: one broken connection", arm: func(h *labtest.Hook) { h.Fail(readCall, 1, labtest.ErrConnReset) }, wantRuns: 2, wantOK: true},
		{name: "read: vCenter out of reach", arm: func(h *labtest.Hook) { h.Fail(readCall, 2, labtest.ErrConnReset) },
			wantRuns: 2, wantClass: vsphere.ClassTransport, wantDown: true},
		{name: "read: session ended from the side", arm: func(h *labtest.Hook) { h.Arm(readCall, func() { sim.TerminateOthers(t) }) },
			wantRuns: 2, wantOK: true, relogin: true},
		{name: "read: the caller's deadline passed", expired: true, wantRuns: 1, wantClass: vsphere.ClassTimeout},
		{name: "change: a failed task", write: true, arm: func(h *labtest.Hook) { h.FailTask(changeCall, &types.InvalidArgument{}) },
			wantRuns: 1, wantClass: vsphere.ClassFault},
		{name: "change: vCenter's SOAP fault", write: true, arm: func(h *labtest.Hook) { h.Fail(changeCall, 1, labtest.Fault(&types.InvalidState{})) },
			wantRuns: 1, wantClass: vsphere.ClassFault},
		{name: "change: an unknown error", write: true, arm: func(h *labtest.Hook) { h.Fail(changeCall, 1, odd) }, wantRuns: 1, wantClass: vsphere.ClassLocal},
		{name: "change: a broken connection", write: true, arm: func(h *labtest.Hook) { h.Fail(changeCall, 1, labtest.ErrConnReset) },
			wantRuns: 1, wantClass: vsphere.ClassTransport, wantDown: true},
		{name: "change: session ended from the side", write: true, arm: func(h *labtest.Hook) { h.Arm(changeCall, func() { sim.TerminateOthers(t) }) },
			wantRuns: 1, wantClass: vsphere.ClassSession, relogin: true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			var mu sync.Mutex
			var downs []string
			_, s, hook := sim.SessionWith(t, vsphere.Options{}, func(_ vsphere.Key, up bool, reason string) {
				mu.Lock()
				defer mu.Unlock()
				if !up {
					downs = append(downs, reason)
				}
			})
			_, gen := s.Client()
			if tc.arm != nil {
				tc.arm(hook)
			}
			op := tc.op
			if op == nil {
				op = read
				if tc.write {
					op = change
				}
			}
			ctx := context.Background()
			if tc.expired {
				var cancel context.CancelFunc
				ctx, cancel = context.WithDeadline(ctx, time.Now().Add(-time.Second))
				defer cancel()
			}
			runs := 0
			counted := func(ctx context.Context, c *vim25.Client) error { runs++; return op(ctx, c) }
			var err error
			if tc.write {
				err = s.Once(ctx, counted)
			} else {
				err = s.Do(ctx, counted)
			}
			mu.Lock()
			down := len(downs) > 0
			mu.Unlock()
			if runs != tc.wantRuns || (err == nil) != tc.wantOK || down != tc.wantDown {
				t.Errorf("%d runs, error %v, link down %v; want %d runs, success %v, down %v", runs, err, downs, tc.wantRuns, tc.wantOK, tc.wantDown)
			}
			if err != nil && vsphere.Classify(err) != tc.wantClass {
				t.Errorf("error %v is of class %v, want %v", err, vsphere.Classify(err), tc.wantClass)
			}
			if _, g := s.Client(); (g != gen) != tc.relogin {
				t.Errorf("logged in again: %v, want %v", g != gen, tc.relogin)
			}
		})
	}
}

// The classes of the failures as the library and the network hand them out, wrapped or not.
func TestClassify(t *testing.T) {
	_, addressErr := vsphere.NewPool(vsphere.Options{}, nil).Session(context.Background(), vsphere.Account{URL: "https://", User: "u"})
	failedTask := task.Error{LocalizedMethodFault: &types.LocalizedMethodFault{Fault: &types.InvalidPowerState{}, LocalizedMessage: "refused"}}
	for _, tc := range []struct {
		name string
		err  error
		want vsphere.Class
		conn bool // answered as a connection failure
	}{
		{"failed task", failedTask, vsphere.ClassFault, false},
		{"failed task, wrapped", fmt.Errorf("powering on: %w", failedTask), vsphere.ClassFault, false},
		{"SOAP fault", labtest.Fault(&types.DuplicateName{}), vsphere.ClassFault, false},
		{"SOAP fault without detail", labtest.Fault(nil), vsphere.ClassFault, false},
		{"NotAuthenticated", labtest.Fault(&types.NotAuthenticated{}), vsphere.ClassSession, true},
		{"refused login", &vsphere.LoginError{Text: "no"}, vsphere.ClassFault, false},
		{"connection reset", fmt.Errorf("reading: %w", labtest.ErrConnReset), vsphere.ClassTransport, true},
		{"answer lost", labtest.ErrAnswerLost, vsphere.ClassTransport, true},
		{"our refusal", fmt.Errorf("x: %w", refusal{}), vsphere.ClassLocal, false},
		{"empty answer", vsphere.ErrEmpty, vsphere.ClassLocal, false},
		{"cancelled", fmt.Errorf("x: %w", context.Canceled), vsphere.ClassLocal, false},
		{"deadline", fmt.Errorf("x: %w", context.DeadlineExceeded), vsphere.ClassTimeout, true},
		{"no usable address", addressErr, vsphere.ClassLocal, true},
		{"unknown", errors.New("odd"), vsphere.ClassLocal, false},
	} {
		t.Run(tc.name, func(t *testing.T) {
			if got := vsphere.Classify(tc.err); got != tc.want || vsphere.IsConnection(tc.err) != tc.conn {
				t.Errorf("class %v, connection %v; want %v, %v", got, vsphere.IsConnection(tc.err), tc.want, tc.conn)
			}
		})
	}
}

// A password that vCenter refused is not sent again for a minute: requests with it are refused
// at once, however many come and however they overlap; other passwords still are.
func TestARefusedPasswordIsNotSentAgainWithinAMinute(t *testing.T) {
	sim := labtest.Start(t)
	front := sim.Front(t)
	clock := labtest.NewFakeClock()
	pool := vsphere.NewPool(vsphere.Options{Clock: clock}, nil)
	ctx := context.Background()
	acct := func(password string) vsphere.Account {
		return vsphere.Account{URL: front.URL, User: labtest.User, Password: password}
	}
	for _, step := range []struct {
		name     string
		advance  time.Duration
		password string
		logins   int  // logins that reached vCenter so far
		held     bool // refused without asking vCenter
		ok       bool
	}{
		{"a wrong password is refused by vCenter", 0, "wrong", 1, false, false},
		{"and then at once", 0, "wrong", 1, true, false},
		{"the right password is still tried", 0, labtest.Password, 2, false, true},
		{"59 seconds later, still at once", 59 * time.Second, "wrong", 2, true, false},
		{"a minute later vCenter is asked again", time.Second, "wrong", 3, false, false},
		{"and refuses it for another minute", 30 * time.Second, "wrong", 3, true, false},
	} {
		clock.Advance(step.advance)
		_, err := pool.Session(ctx, acct(step.password))
		var le *vsphere.LoginError
		refused := errors.As(err, &le)
		if (err == nil) != step.ok || (!step.ok && (!refused || le.Held != step.held || le.Text == "")) || front.Calls("Login") != step.logins {
			t.Errorf("%s: error %v (held %v), %d logins; want success %v, held %v, %d logins", step.name, err,
				refused && le.Held, front.Calls("Login"), step.ok, step.held, step.logins)
		}
	}

	// Requests that overlap one login share it: one login reaches vCenter.
	before := front.Calls("Login")
	arrived, release := front.Hold("Login")
	var wg sync.WaitGroup
	errs := make([]error, 8)
	for i := range errs {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			_, errs[i] = pool.Session(ctx, acct("also-wrong"))
		}(i)
	}
	<-arrived
	release()
	wg.Wait()
	for i, err := range errs {
		if !vsphere.IsLogin(err) {
			t.Errorf("request %d: %v, want a refusal", i, err)
		}
	}
	if n := front.Calls("Login") - before; n != 1 {
		t.Errorf("%d logins for 8 requests with one wrong password, want 1", n)
	}
}

// A login under way (here, one that vCenter is slow to answer) holds up neither the session in
// use nor its callers; the pool's closing logs its sessions out.
func TestALoginUnderWayHoldsNoOneUp(t *testing.T) {
	sim := labtest.Start(t)
	front := sim.Front(t)
	ctx := context.Background()
	pool := vsphere.NewPool(vsphere.Options{}, nil)
	good := vsphere.Account{URL: front.URL, User: labtest.User, Password: labtest.Password}
	s, err := pool.Session(ctx, good)
	if err != nil {
		t.Fatal(err)
	}
	arrived, release := front.Hold("Login")
	defer release()
	refused := make(chan error, 1)
	go func() {
		_, err := pool.Session(ctx, vsphere.Account{URL: front.URL, User: labtest.User, Password: "another"})
		refused <- err
	}()
	<-arrived

	served := make(chan error, 1)
	go func() {
		if _, err := pool.Session(ctx, good); err != nil {
			served <- err
			return
		}
		served <- s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			var f mo.Folder
			return property.DefaultCollector(c).RetrieveOne(ctx, c.ServiceContent.RootFolder, []string{"name"}, &f)
		})
	}()
	select {
	case err := <-served:
		if err != nil {
			t.Errorf("the session in use failed while another login was under way: %v", err)
		}
	case <-time.After(30 * time.Second):
		t.Fatal("the session in use is held up by a login under way")
	}
	release()
	if err := <-refused; !vsphere.IsLogin(err) {
		t.Errorf("the other password: %v, want a refusal", err)
	}

	if n := sim.Sessions(t); n == 0 {
		t.Fatal("no session to log out")
	}
	pool.Close()
	if n := sim.Sessions(t); n != 0 {
		t.Errorf("%d sessions left after the pool was closed", n)
	}
	if _, err := pool.Session(ctx, good); !errors.Is(err, vsphere.ErrClosed) {
		t.Errorf("a session after closing: %v", err)
	}
}
