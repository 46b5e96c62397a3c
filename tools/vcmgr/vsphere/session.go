package vsphere

import (
	"context"
	"errors"
	"fmt"
	"log"
	"net/url"
	"sync"
	"time"

	"github.com/vmware/govmomi/session"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/types"
)

// Account names a vCenter and the credentials to use there.
type Account struct {
	URL, User, Password string
}

// Key identifies a session: the vCenter's SDK URL and the user.
type Key struct {
	URL, User string
}

// StateFunc is told when the link to a vCenter goes down (up false, with the reason) or comes
// back after having been down.
type StateFunc func(key Key, up bool, reason string)

// ErrClosed is returned for sessions asked of a pool that was closed.
var ErrClosed = errors.New("vCenter sessions are closed")

// Pool holds one Session per vCenter and user. Safe for concurrent use.
type Pool struct {
	opt     Options
	onState StateFunc
	guard   *guard
	mu      sync.Mutex
	byKey   map[Key]*Session
	closed  bool
	sweeper Timer // the next look for idle sessions; nil without IdleTimeout
}

// NewPool returns an empty pool; onState may be nil.
func NewPool(opt Options, onState StateFunc) *Pool {
	if opt.HTTPTimeout <= 0 {
		opt.HTTPTimeout = DefaultHTTPTimeout
	}
	if opt.LoginTimeout <= 0 {
		opt.LoginTimeout = DefaultLoginTimeout
	}
	if opt.Clock == nil {
		opt.Clock = RealClock
	}
	p := &Pool{opt: opt, onState: onState, guard: newGuard(opt.Clock), byKey: make(map[Key]*Session)}
	if opt.IdleTimeout > 0 {
		p.sweeper = opt.Clock.AfterFunc(p.sweepEvery(), p.sweep)
	}
	return p
}

// KeyOf returns the key of acct's session.
func KeyOf(acct Account) (Key, error) {
	u, err := ParseURL(acct.URL)
	if err != nil {
		return Key{}, err
	}
	return Key{URL: u.String(), User: acct.User}, nil
}

// Session returns the logged-in session of acct's vCenter and user, logging in when there is
// none yet or when acct's password is not the one the session was made with (so every password
// a caller brings is checked by vCenter). A refused login is a *LoginError and leaves an
// existing session as it was; a password refused less than RefusedLoginHold before is refused
// at once, without asking vCenter. A session that never logged in is not kept after its login
// failed, so addresses and users that do not work cost nothing once refused.
func (p *Pool) Session(ctx context.Context, acct Account) (*Session, error) {
	for attempt := 1; ; attempt++ {
		s, err := p.session(ctx, acct)
		// A session that the pool let go (idle, or its first login failed) while this caller
		// held it: the pool makes another.
		if !errors.Is(err, errRetired) || attempt == 3 {
			return s, err
		}
	}
}

func (p *Pool) session(ctx context.Context, acct Account) (*Session, error) {
	if acct.URL == "" {
		// Some requests carry the account without the address: the one vCenter where this user
		// already has a session made with the same password is meant.
		if s := p.byUser(acct); s != nil {
			s.touch()
			return s, s.ensure(ctx, acct.Password)
		}
	}
	u, err := ParseURL(acct.URL)
	if err != nil {
		return nil, &addressError{err}
	}
	key := Key{URL: u.String(), User: acct.User}
	p.mu.Lock()
	if p.closed {
		p.mu.Unlock()
		return nil, ErrClosed
	}
	s, ok := p.byKey[key]
	if !ok {
		s = &Session{pool: p, key: key, url: u}
		p.byKey[key] = s
	}
	s.touch()
	p.mu.Unlock()
	if err := s.ensure(ctx, acct.Password); err != nil {
		p.dropUnused(s)
		return nil, err
	}
	return s, nil
}

// addressError is a vCenter address that cannot be used: a failure of the request (no link goes
// down, nothing runs again), answered as a vCenter that cannot be reached.
type addressError struct{ error }

func (e *addressError) Unwrap() error { return e.error }
func (e *addressError) Local() bool   { return true }

func (p *Pool) byUser(acct Account) *Session {
	p.mu.Lock()
	defer p.mu.Unlock()
	var found *Session
	for key, s := range p.byKey {
		if key.User != acct.User {
			continue
		}
		s.mu.Lock()
		same := s.loggedIn && s.password == acct.Password
		s.mu.Unlock()
		if same {
			if found != nil {
				return nil // ambiguous
			}
			found = s
		}
	}
	return found
}

// Close logs every session out and closes its connections, each within CleanupTimeout; the
// pool gives out no session after it.
func (p *Pool) Close() {
	p.mu.Lock()
	p.closed = true
	if p.sweeper != nil {
		p.sweeper.Stop()
	}
	var all []*Session
	for _, s := range p.byKey {
		all = append(all, s)
	}
	p.mu.Unlock()
	var wg sync.WaitGroup
	for _, s := range all {
		s.mu.Lock()
		c, in := s.client, s.loggedIn
		s.loggedIn = false
		s.mu.Unlock()
		if c == nil {
			continue
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			retire(c, in)
		}()
	}
	wg.Wait()
}

// retire logs a client out (when it is logged in) and closes its connections.
func retire(c *vim25.Client, loggedIn bool) {
	if loggedIn {
		ctx, cancel := Cleanup()
		defer cancel()
		if err := session.NewManager(c).Logout(ctx); err != nil && !IsNotAuthenticated(err) {
			log.Printf("vsphere: logging out of %s: %v", c.URL().Host, err)
		}
	}
	c.CloseIdleConnections()
}

// Session is the link to one vCenter as one user.
type Session struct {
	pool *Pool
	key  Key
	url  *url.URL

	mu       sync.Mutex
	client   *vim25.Client
	password string
	loggedIn bool
	gen      uint64     // bumped at each login
	state    int        // 0 unknown, 1 up, 2 down
	login    *loginCall // the login under way, which every caller that needs one waits for
	busy     int        // requests to vCenter and Do/Once calls under way
	lastUsed time.Time  // when the session was last handed out or a request of it began or ended
	retired  bool       // let go by the pool: it logs in no more
}

// loginCall is one login; done is closed when it has ended, with err.
type loginCall struct {
	password string
	done     chan struct{}
	err      error
}

// Key of the session.
func (s *Session) Key() Key { return s.key }

// Client returns the session's client and its login generation.
func (s *Session) Client() (*vim25.Client, uint64) {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.client, s.gen
}

// About returns what vCenter says of itself.
func (s *Session) About() types.AboutInfo {
	c, _ := s.Client()
	return c.ServiceContent.About
}

// RootFolder is the reference of vCenter's root folder.
func (s *Session) RootFolder() types.ManagedObjectReference {
	c, _ := s.Client()
	return c.ServiceContent.RootFolder
}

// ensure makes the session logged in with password. One login runs at a time, outside the
// session's lock (it may take as long as LoginTimeout); callers that need a login wait for the
// one under way, or until their ctx ends. A caller that joined a login under way which then
// failed for another reason than a refusal (vCenter silent or out of reach until then) tries one
// login of its own, so that it does not inherit a failure older than itself.
func (s *Session) ensure(ctx context.Context, password string) error {
	retried := false
	for {
		s.mu.Lock()
		if s.retired {
			s.mu.Unlock()
			return errRetired
		}
		if s.loggedIn && password == s.password {
			s.mu.Unlock()
			return nil
		}
		call := s.login
		joined := call != nil
		if call == nil {
			if err := s.pool.guard.check(s.key, password); err != nil {
				s.mu.Unlock()
				return err
			}
			call = &loginCall{password: password, done: make(chan struct{})}
			s.login = call
			// A session that lost its login logs in again on its client; otherwise (no client
			// yet, or another password to check) a fresh client logs in, so that a refused
			// password leaves the session in use untouched.
			var reuse *vim25.Client
			if s.client != nil && !s.loggedIn {
				reuse = s.client
			}
			s.mu.Unlock()
			go s.runLogin(call, reuse)
		} else {
			s.mu.Unlock()
		}
		select {
		case <-ctx.Done():
			return fmt.Errorf("logging in to %s: %w", s.url.Host, ctx.Err())
		case <-call.done:
		}
		if call.password == password && call.err != nil {
			if joined && !retried && !IsLogin(call.err) {
				retried = true
				continue
			}
			return call.err
		}
	}
}

// runLogin logs in (on reuse, or on a new client when reuse is nil) under its own deadline and
// records the outcome.
func (s *Session) runLogin(call *loginCall, reuse *vim25.Client) {
	ctx, cancel := context.WithTimeout(context.Background(), s.pool.opt.LoginTimeout)
	defer cancel()
	c, err := reuse, error(nil)
	if c == nil {
		c, err = s.pool.newClient(ctx, s.url, s)
	}
	if err == nil {
		err = s.loginError(session.NewManager(c).Login(ctx, url.UserPassword(s.key.User, call.password)))
	}
	var (
		retired *vim25.Client
		wasIn   bool
	)
	s.mu.Lock()
	if err == nil {
		if reuse == nil {
			retired, wasIn = s.client, s.loggedIn
			s.client = c
		}
		s.password, s.loggedIn = call.password, true
		s.gen++
		s.pool.guard.forget(s.key, call.password)
		s.setStateLocked(true, nil)
	} else {
		var le *LoginError
		if errors.As(err, &le) {
			s.pool.guard.record(s.key, call.password, le.Text)
		} else if IsTransport(err) {
			s.setStateLocked(false, err)
		}
		if reuse == nil {
			retired = c // a fresh client that did not log in
		}
	}
	s.login = nil
	call.err = err
	close(call.done)
	s.mu.Unlock()
	if retired != nil {
		go retire(retired, wasIn)
	}
	if err != nil {
		s.pool.dropUnused(s)
	}
}

// loginError turns a refused login into a *LoginError and names the vCenter in other failures.
func (s *Session) loginError(err error) error {
	if err == nil {
		return nil
	}
	if f, _ := fault(err); f != nil {
		if _, ok := f.(*types.InvalidLogin); ok {
			return &LoginError{Text: FaultText(err)}
		}
	}
	return fmt.Errorf("logging in to %s as %s: %w", s.url.Host, s.key.User, err)
}

// Relogin logs in again with the session's password unless another caller already did since
// generation gen was handed out.
func (s *Session) Relogin(ctx context.Context, gen uint64) error {
	s.mu.Lock()
	if s.gen != gen && s.loggedIn {
		s.mu.Unlock()
		return nil
	}
	if s.loggedIn {
		log.Printf("vsphere: session of %s at %s expired; logging in again", s.key.User, s.url.Host)
		s.loggedIn = false
	}
	password := s.password
	s.mu.Unlock()
	return s.ensure(ctx, password)
}

// MarkDown records that vCenter could not be reached.
func (s *Session) MarkDown(err error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.setStateLocked(false, err)
}

func (s *Session) setStateLocked(up bool, err error) {
	old := s.state
	if up {
		s.state = 1
	} else {
		s.state = 2
	}
	if s.pool.onState == nil || old == s.state || (up && old == 0) {
		return
	}
	reason := ""
	if err != nil {
		reason = err.Error()
	}
	// Told in order, under the session's lock: the listener must not call back into the session.
	s.pool.onState(s.key, up, reason)
}

func (s *Session) markUp() {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.state == 2 {
		s.setStateLocked(true, nil)
	}
}

// alive asks vCenter whether the session is still logged in.
func alive(ctx context.Context, c *vim25.Client) (bool, error) {
	us, err := session.NewManager(c).UserSession(ctx)
	if err != nil {
		if IsNotAuthenticated(err) {
			return false, nil
		}
		return false, err
	}
	return us != nil, nil
}

// Do runs op, which only reads, with the session's client. When op's failure or empty answer
// (ErrEmpty) turns out to come from a session that vCenter no longer knows (a NotAuthenticated
// fault, at the top or inside every property, or objects of the session gone), it logs in again
// and runs op once more, so that a dead session is never taken for an empty inventory; a call
// that failed on a broken connection is run once more too (a kept-alive connection that the
// server closed). An empty answer from a live session is success. vCenter's faults, our own
// failures and unknown errors are returned as they are; a failure to reach vCenter marks the
// link down.
func (s *Session) Do(ctx context.Context, op func(ctx context.Context, c *vim25.Client) error) error {
	s.begin()
	defer s.end()
	const attempts = 3
	var err error
	for i := 0; i < attempts; i++ {
		c, gen := s.Client()
		err = op(ctx, c)
		if err == nil {
			s.markUp()
			return nil
		}
		lost := false
		switch Classify(err) {
		case ClassTransport:
			if i == 0 && ctx.Err() == nil {
				continue
			}
			if ctx.Err() == nil {
				s.MarkDown(err)
			}
			return err
		case ClassSession:
			lost = true
		default:
			if !errors.Is(err, ErrEmpty) && !IsObjectGone(err) {
				return err
			}
			ok, aerr := alive(ctx, c)
			if aerr != nil {
				if IsTransport(aerr) && ctx.Err() == nil {
					s.MarkDown(aerr)
				}
				return aerr
			}
			if ok {
				if errors.Is(err, ErrEmpty) {
					return nil
				}
				return err
			}
			lost = true
		}
		if lost {
			if rerr := s.Relogin(ctx, gen); rerr != nil {
				return rerr
			}
		}
	}
	return fmt.Errorf("session to %s lost again after %d logins: %w", s.url.Host, attempts, err)
}

// Once runs op, which changes vCenter (clone, import, reconfigure, power, destroy), exactly
// once: whatever its failure, it is not run again, since a part of it may have been done. A lost
// session is logged in again for the calls that follow; a failure to reach vCenter marks the
// link down.
func (s *Session) Once(ctx context.Context, op func(ctx context.Context, c *vim25.Client) error) error {
	s.begin()
	defer s.end()
	c, gen := s.Client()
	err := op(ctx, c)
	switch {
	case err == nil:
		s.markUp()
	case IsTransport(err):
		if ctx.Err() == nil {
			s.MarkDown(err)
		}
	case IsNotAuthenticated(err):
		if rerr := s.Relogin(ctx, gen); rerr != nil {
			log.Printf("vsphere: logging in again to %s after a lost session: %v", s.url.Host, rerr)
		}
	}
	return err
}
