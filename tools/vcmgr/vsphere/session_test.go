package vsphere_test

import (
	"context"
	"errors"
	"fmt"
	"strings"
	"testing"

	"github.com/vmware/govmomi/vim25"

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

// A call that fails for a reason of ours is neither run again nor reported as a lost link; one
// that cannot reach vCenter is tried once more and then reported.
func TestOnlyFailuresToReachVCenterAreALostLink(t *testing.T) {
	sim := labtest.Start(t)
	ctx := context.Background()
	var downs []string
	pool := vsphere.NewPool(vsphere.Options{}, func(_ vsphere.Key, up bool, reason string) {
		if !up {
			downs = append(downs, reason)
		}
	})
	s, err := pool.Session(ctx, sim.Account())
	if err != nil {
		t.Fatal(err)
	}
	for _, tc := range []struct {
		name      string
		err       error
		wantCalls int
		wantDown  bool
	}{
		{"a refusal of ours", fmt.Errorf("creating the SE: %w", refusal{}), 1, false},
		{"no connection", errors.New("connection reset by peer"), 2, true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			downs = nil
			calls := 0
			err := s.Do(ctx, func(context.Context, *vim25.Client) error { calls++; return tc.err })
			if !errors.Is(err, tc.err) || calls != tc.wantCalls || (len(downs) > 0) != tc.wantDown {
				t.Errorf("error %v after %d calls, link down %v; want %v after %d, down %v", err, calls, downs, tc.err, tc.wantCalls, tc.wantDown)
			}
		})
	}
}
