package vsphere

import (
	"errors"
	"log"
	"net/http"
	"time"
)

// DefaultIdleTimeout is how long a session may go unused before the pool logs it out: vCenter's
// own default for idle sessions.
const DefaultIdleTimeout = 30 * time.Minute

// errRetired is what a session that the pool let go answers; the pool hands out another.
var errRetired = errors.New("the vCenter session was closed by the pool")

// Len returns the number of sessions the pool holds.
func (p *Pool) Len() int {
	p.mu.Lock()
	defer p.mu.Unlock()
	return len(p.byKey)
}

// touch notes that the session is used now.
func (s *Session) touch() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.lastUsed = s.pool.opt.Clock.Now()
}

// begin and end bracket a use of the session: a request to vCenter, a Do or Once call. A
// session in use is never idle.
func (s *Session) begin() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.busy++
	s.lastUsed = s.pool.opt.Clock.Now()
}

func (s *Session) end() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.busy--
	s.lastUsed = s.pool.opt.Clock.Now()
}

// dropUnused lets go of a session that never logged in and has no login under way (its first
// login failed or was refused): an address or user that does not work is not kept.
func (p *Pool) dropUnused(s *Session) {
	p.mu.Lock()
	defer p.mu.Unlock()
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.gen != 0 || s.login != nil || s.retired {
		return
	}
	s.retired = true
	if p.byKey[s.key] == s {
		delete(p.byKey, s.key)
	}
}

func (p *Pool) sweepEvery() time.Duration {
	if d := p.opt.IdleTimeout / 4; d > time.Millisecond {
		return d
	}
	return time.Millisecond
}

// sweep logs out the sessions that nothing has used for IdleTimeout, and looks again later.
func (p *Pool) sweep() {
	now := p.opt.Clock.Now()
	type gone struct {
		s        *Session
		loggedIn bool
	}
	var idle []gone
	p.mu.Lock()
	if p.closed {
		p.mu.Unlock()
		return
	}
	for key, s := range p.byKey {
		s.mu.Lock()
		if s.busy == 0 && s.login == nil && now.Sub(s.lastUsed) >= p.opt.IdleTimeout {
			s.retired = true
			idle = append(idle, gone{s, s.loggedIn})
			s.loggedIn = false
			delete(p.byKey, key)
		}
		s.mu.Unlock()
	}
	p.sweeper = p.opt.Clock.AfterFunc(p.sweepEvery(), p.sweep)
	p.mu.Unlock()
	for _, g := range idle {
		log.Printf("vsphere: session of %s at %s unused for %v; logged out", g.s.key.User, g.s.url.Host, p.opt.IdleTimeout)
		if c, _ := g.s.Client(); c != nil {
			go retire(c, g.loggedIn)
		}
	}
}

// activity counts the requests of a session's client as uses of the session, whoever makes
// them (reads, monitors' long waits, uploads).
type activity struct {
	next http.RoundTripper
	s    *Session
}

func (a *activity) RoundTrip(r *http.Request) (*http.Response, error) {
	a.s.begin()
	defer a.s.end()
	return a.next.RoundTrip(r)
}

// CloseIdleConnections closes the idle connections of the transport underneath.
func (a *activity) CloseIdleConnections() {
	if c, ok := a.next.(interface{ CloseIdleConnections() }); ok {
		c.CloseIdleConnections()
	}
}
