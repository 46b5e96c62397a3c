// Package labtest starts govmomi's vSphere simulator inside a test, ends its sessions from the
// side as an administrator (or a vCenter restart) would, makes calls fail as vCenter or the
// network would (Hook), counts and holds the calls of every client (Front), and provides a fake
// clock.
package labtest

import (
	"context"
	"crypto/tls"
	"net/url"
	"testing"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"

	"kyv/vcmgr/vsphere"
)

// Credentials the simulator accepts.
const (
	User     = "administrator@lab.local"
	Password = "Lab-Passw0rd"
)

// Sim is a running simulator and an administrator's own session to it.
type Sim struct {
	Model *simulator.Model
	URL   string // SDK URL without credentials
	Admin *govmomi.Client
}

// Start serves a small datacenter (2 clusters of 2 hosts, 2 VMs per resource pool, 2 distributed
// port groups) over plain HTTP until the test ends.
func Start(t *testing.T) *Sim { return start(t, nil) }

// StartTLS is Start over HTTPS with the given certificate.
func StartTLS(t *testing.T, cert tls.Certificate) *Sim {
	return start(t, &tls.Config{Certificates: []tls.Certificate{cert}})
}

func start(t *testing.T, tlsConfig *tls.Config) *Sim {
	t.Helper()
	m := simulator.VPX()
	m.Cluster, m.ClusterHost, m.Host, m.Machine, m.Portgroup = 2, 2, 0, 2, 2
	if err := m.Create(); err != nil {
		t.Fatalf("building the simulator: %v", err)
	}
	m.Service.Listen = &url.URL{Host: "127.0.0.1:0", User: url.UserPassword(User, Password)}
	m.Service.TLS = tlsConfig
	s := m.Service.NewServer()
	t.Cleanup(func() {
		s.Close()
		m.Remove()
	})
	u := *s.URL
	u.User = url.UserPassword(User, Password)
	admin, err := govmomi.NewClient(context.Background(), &u, true)
	if err != nil {
		t.Fatalf("logging in to the simulator: %v", err)
	}
	u.User = nil
	return &Sim{Model: m, URL: u.String(), Admin: admin}
}

// Account of the simulator with the right password.
func (s *Sim) Account() vsphere.Account {
	return vsphere.Account{URL: s.URL, User: User, Password: Password}
}

// TerminateOthers ends every session but the administrator's and returns how many it ended.
func (s *Sim) TerminateOthers(t *testing.T) int {
	t.Helper()
	ids := s.sessions(t)
	if len(ids) > 0 {
		if err := s.Admin.SessionManager.TerminateSession(context.Background(), ids); err != nil {
			t.Fatalf("ending sessions: %v", err)
		}
	}
	return len(ids)
}

// Sessions returns the number of sessions but the administrator's.
func (s *Sim) Sessions(t *testing.T) int {
	t.Helper()
	return len(s.sessions(t))
}

func (s *Sim) sessions(t *testing.T) []string {
	t.Helper()
	c := s.Admin.Client
	var sm mo.SessionManager
	if err := property.DefaultCollector(c).RetrieveOne(context.Background(), *c.ServiceContent.SessionManager,
		[]string{"sessionList", "currentSession"}, &sm); err != nil {
		t.Fatalf("listing sessions: %v", err)
	}
	var ids []string
	for _, us := range sm.SessionList {
		if us.Key != sm.CurrentSession.Key {
			ids = append(ids, us.Key)
		}
	}
	return ids
}

// Session opens a session to the simulator in a new pool, with a hook in front of its transport.
func (s *Sim) Session(t *testing.T) (*vsphere.Pool, *vsphere.Session, *Hook) {
	t.Helper()
	return s.SessionWith(t, vsphere.Options{}, nil)
}

// SessionWith is Session with the pool's options and link-state listener.
func (s *Sim) SessionWith(t *testing.T, opt vsphere.Options, onState vsphere.StateFunc) (*vsphere.Pool, *vsphere.Session, *Hook) {
	t.Helper()
	pool := vsphere.NewPool(opt, onState)
	sess, err := pool.Session(context.Background(), s.Account())
	if err != nil {
		t.Fatalf("logging in to the simulator: %v", err)
	}
	c, _ := sess.Client()
	return pool, sess, Install(c)
}
