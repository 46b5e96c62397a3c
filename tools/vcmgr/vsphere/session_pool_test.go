package vsphere_test

import (
	"context"
	"fmt"
	"net"
	"strings"
	"testing"
	"time"

	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"

	"kyv/vcmgr/labtest"
	"kyv/vcmgr/vsphere"
)

func readRoot(ctx context.Context, c *vim25.Client) error {
	var f mo.Folder
	return property.DefaultCollector(c).RetrieveOne(ctx, c.ServiceContent.RootFolder, []string{"name"}, &f)
}

// closedPort returns an address on which nothing listens.
func closedPort(t *testing.T) string {
	t.Helper()
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	addr := l.Addr().String()
	l.Close()
	return addr
}

// Accounts whose first login fails leave nothing in the pool, however many distinct ones come:
// addresses where no vCenter answers, users vCenter refuses (again, and at once, within the
// hold), addresses too long to be one. An account that works is kept.
func TestSessionsThatNeverLoggedInAreNotKept(t *testing.T) {
	sim := labtest.Start(t)
	pool := vsphere.NewPool(vsphere.Options{}, nil)
	defer pool.Close()
	ctx := context.Background()
	nowhere := closedPort(t)
	long := strings.Repeat("x", 1500)
	for _, tc := range []struct {
		name string
		acct func(i int) vsphere.Account
		want func(error) bool
	}{
		{"no vCenter at the address", func(i int) vsphere.Account {
			return vsphere.Account{URL: fmt.Sprintf("http://%s/sdk/%d/%s", nowhere, i, long), User: "u", Password: "p"}
		}, vsphere.IsTransport},
		{"a user vCenter refuses", func(i int) vsphere.Account {
			return vsphere.Account{URL: sim.URL, User: fmt.Sprintf("nobody-%d", i), Password: "p"}
		}, vsphere.IsLogin},
		{"the same user, refused at once", func(i int) vsphere.Account {
			return vsphere.Account{URL: sim.URL, User: fmt.Sprintf("nobody-%d", i), Password: "p"}
		}, vsphere.IsLogin},
		{"an address too long to be one", func(i int) vsphere.Account {
			return vsphere.Account{URL: fmt.Sprintf("http://%s/%d/%s", nowhere, i, strings.Repeat(long, 2)), User: "u", Password: "p"}
		}, func(err error) bool { return err != nil && strings.Contains(err.Error(), "over the limit") }},
	} {
		t.Run(tc.name, func(t *testing.T) {
			for i := 0; i < 200; i++ {
				if _, err := pool.Session(ctx, tc.acct(i)); !tc.want(err) {
					t.Fatalf("account %d: %v", i, err)
				}
			}
			if n := pool.Len(); n != 0 {
				t.Errorf("%d sessions kept for accounts that never logged in", n)
			}
		})
	}
	if _, err := pool.Session(ctx, sim.Account()); err != nil || pool.Len() != 1 {
		t.Errorf("the right account: %v, %d sessions", err, pool.Len())
	}
}

// A session that nothing used for the idle time-out is logged out and dropped; one in use (a
// request under way, as a monitor's long wait) is not; a caller that still holds a dropped
// session gets an error and makes no session outside the pool; asking again makes a new one.
func TestIdleSessionsAreLoggedOut(t *testing.T) {
	sim := labtest.Start(t)
	front := sim.Front(t)
	clock := labtest.NewFakeClock()
	const idle = 10 * time.Minute
	pool := vsphere.NewPool(vsphere.Options{Clock: clock, IdleTimeout: idle}, nil)
	defer pool.Close()
	ctx := context.Background()
	acct := vsphere.Account{URL: front.URL, User: labtest.User, Password: labtest.Password}
	s, err := pool.Session(ctx, acct)
	if err != nil {
		t.Fatal(err)
	}

	clock.Advance(idle - time.Minute)
	if err := s.Do(ctx, readRoot); err != nil {
		t.Fatal(err)
	}
	clock.Advance(idle - time.Minute)
	if pool.Len() != 1 {
		t.Fatal("a session used within the time-out was dropped")
	}

	// A request under way for longer than the time-out keeps the session.
	arrived, release := front.Hold("RetrieveProperties")
	done := make(chan error, 1)
	go func() { done <- s.Do(ctx, readRoot) }()
	<-arrived
	clock.Advance(2 * idle)
	if pool.Len() != 1 {
		t.Error("a session with a request under way was dropped")
	}
	release()
	if err := <-done; err != nil {
		t.Fatal(err)
	}

	clock.Advance(idle)
	if pool.Len() != 0 {
		t.Fatal("an idle session is kept")
	}
	eventually(t, "the idle session logged out", func() bool { return sim.Sessions(t) == 0 })
	if err := s.Do(ctx, readRoot); err == nil {
		t.Error("a dropped session still reads")
	}
	if n := sim.Sessions(t); n != 0 || pool.Len() != 0 {
		t.Errorf("a dropped session logged in again: %d sessions in vCenter, %d in the pool", n, pool.Len())
	}
	s2, err := pool.Session(ctx, acct)
	if err != nil || s2 == s {
		t.Fatalf("a session after the idle one: %v (the same: %v)", err, s2 == s)
	}
	if err := s2.Do(ctx, readRoot); err != nil {
		t.Error(err)
	}
}

// A vCenter that accepts connections and answers nothing holds each call until the call's own
// deadline, at login or on a session already logged in, and the next call for the same vCenter
// is not held behind it: a call of another method goes through while one is held.
func TestASilentVCenterHoldsACallOnlyUntilItsDeadline(t *testing.T) {
	silent, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer silent.Close()
	go func() {
		var held []net.Conn
		defer func() {
			for _, c := range held {
				c.Close()
			}
		}()
		for {
			c, err := silent.Accept()
			if err != nil {
				return
			}
			held = append(held, c)
		}
	}()
	pool := vsphere.NewPool(vsphere.Options{}, nil)
	defer pool.Close()
	acct := vsphere.Account{URL: "http://" + silent.Addr().String() + "/sdk", User: "u", Password: "p"}
	for i := 0; i < 2; i++ {
		ctx, cancel := context.WithTimeout(context.Background(), 200*time.Millisecond)
		errc := make(chan error, 1)
		go func() { _, err := pool.Session(ctx, acct); errc <- err }()
		select {
		case err := <-errc:
			if vsphere.Classify(err) != vsphere.ClassTimeout {
				t.Errorf("login %d to a silent vCenter: %v, want the call's deadline", i, err)
			}
		case <-time.After(30 * time.Second):
			t.Fatalf("login %d to a silent vCenter outlives its deadline", i)
		}
		cancel()
	}

	sim := labtest.Start(t)
	front := sim.Front(t)
	ctx := context.Background()
	s, err := pool.Session(ctx, vsphere.Account{URL: front.URL, User: labtest.User, Password: labtest.Password})
	if err != nil {
		t.Fatal(err)
	}
	arrived, release := front.Hold("RetrieveProperties")
	defer release()
	held := make(chan error, 1)
	go func() {
		cctx, cancel := context.WithTimeout(ctx, 2*time.Second)
		defer cancel()
		held <- s.Do(cctx, readRoot)
	}()
	<-arrived
	other := make(chan error, 1)
	go func() {
		other <- s.Do(ctx, func(ctx context.Context, c *vim25.Client) error {
			_, err := methods.GetCurrentTime(ctx, c)
			return err
		})
	}()
	select {
	case err := <-other:
		if err != nil {
			t.Errorf("another call while one is held: %v", err)
		}
	case <-time.After(30 * time.Second):
		t.Fatal("another call of the same vCenter waits behind the one held")
	}
	select {
	case err := <-held:
		if vsphere.Classify(err) != vsphere.ClassTimeout {
			t.Errorf("the held call: %v, want its deadline", err)
		}
	case <-time.After(30 * time.Second):
		t.Fatal("the held call outlives its deadline")
	}
}

// eventually polls cond until it holds; the test fails when it does not within a while.
func eventually(t *testing.T, what string, cond func() bool) {
	t.Helper()
	for end := time.Now().Add(20 * time.Second); !cond(); time.Sleep(10 * time.Millisecond) {
		if time.Now().After(end) {
			t.Fatalf("never: %s", what)
		}
	}
}

// A caller that joined a login which then failed for want of an answer tries a login of its own
// within its deadline, instead of taking a failure older than itself: vCenter answers again.
func TestAJoinedLoginThatFailedIsTriedAgain(t *testing.T) {
	sim := labtest.Start(t)
	front := sim.Front(t)
	pool := vsphere.NewPool(vsphere.Options{LoginTimeout: time.Second}, nil)
	defer pool.Close()
	ctx, cancel := context.WithTimeout(context.Background(), time.Minute)
	defer cancel()
	acct := vsphere.Account{URL: front.URL, User: labtest.User, Password: labtest.Password}
	arrived, release := front.Hold("Login")
	defer release()
	first := make(chan error, 1)
	go func() { _, err := pool.Session(ctx, acct); first <- err }()
	<-arrived
	joined := make(chan error, 1)
	go func() { _, err := pool.Session(ctx, acct); joined <- err }()
	if err := <-first; vsphere.Classify(err) != vsphere.ClassTimeout {
		t.Errorf("the login held past its time-out: %v", err)
	}
	release()
	if err := <-joined; err != nil {
		t.Errorf("the caller that joined it: %v, want its own login to succeed", err)
	}
}
