package vsphere

import (
	"context"
	"fmt"
	"log"
	"net/url"
	"sync"
	"time"

	"github.com/vmware/govmomi/session"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/soap"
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

// Options of the pool's connections.
type Options struct {
	Insecure bool   // skip TLS verification
	CAFile   string // PEM file of extra trusted authorities
}

// StateFunc is told when the link to a vCenter goes down (up false, with the reason) or comes
// back after having been down.
type StateFunc func(key Key, up bool, reason string)

// Pool holds one Session per vCenter and user. Safe for concurrent use.
type Pool struct {
	opt     Options
	onState StateFunc
	mu      sync.Mutex
	byKey   map[Key]*Session
}

// NewPool returns an empty pool; onState may be nil.
func NewPool(opt Options, onState StateFunc) *Pool {
	return &Pool{opt: opt, onState: onState, byKey: make(map[Key]*Session)}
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
// existing session as it was.
func (p *Pool) Session(ctx context.Context, acct Account) (*Session, error) {
	if acct.URL == "" {
		// Some requests carry the account without the address: the one vCenter where this user
		// already has a session made with the same password is meant.
		if s := p.byUser(acct); s != nil {
			return s, s.ensure(ctx, acct.Password)
		}
	}
	u, err := ParseURL(acct.URL)
	if err != nil {
		return nil, err
	}
	key := Key{URL: u.String(), User: acct.User}
	p.mu.Lock()
	s, ok := p.byKey[key]
	if !ok {
		s = &Session{pool: p, key: key, url: u}
		p.byKey[key] = s
	}
	p.mu.Unlock()
	if err := s.ensure(ctx, acct.Password); err != nil {
		return nil, err
	}
	return s, nil
}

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

// Session is the link to one vCenter as one user.
type Session struct {
	pool *Pool
	key  Key
	url  *url.URL

	mu       sync.Mutex
	client   *vim25.Client
	password string
	loggedIn bool
	gen      uint64 // bumped at each login
	state    int    // 0 unknown, 1 up, 2 down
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

func (s *Session) ensure(ctx context.Context, password string) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.loggedIn && password == s.password {
		return nil
	}
	if s.client != nil && !s.loggedIn {
		return s.loginLocked(ctx, password)
	}
	// No client yet, or another password to check: a fresh client logs in, so that a refused
	// password leaves the session in use untouched.
	c, err := s.newClientLocked(ctx)
	if err != nil {
		return err
	}
	old := s.client
	s.client = c
	if err := s.loginLocked(ctx, password); err != nil {
		if old != nil {
			s.client = old
		}
		return err
	}
	if old != nil {
		go func() { _ = session.NewManager(old).Logout(context.Background()) }()
	}
	return nil
}

func (s *Session) newClientLocked(ctx context.Context) (*vim25.Client, error) {
	sc := soap.NewClient(s.url, s.pool.opt.Insecure)
	if s.pool.opt.CAFile != "" {
		if err := sc.SetRootCAs(s.pool.opt.CAFile); err != nil {
			return nil, fmt.Errorf("reading %s: %w", s.pool.opt.CAFile, err)
		}
	}
	c, err := vim25.NewClient(ctx, sc)
	if err != nil {
		s.setStateLocked(false, err)
		return nil, fmt.Errorf("connecting to %s: %w", s.url.Host, err)
	}
	return c, nil
}

func (s *Session) loginLocked(ctx context.Context, password string) error {
	err := session.NewManager(s.client).Login(ctx, url.UserPassword(s.key.User, password))
	if err != nil {
		if IsConnection(err) {
			s.setStateLocked(false, err)
			return fmt.Errorf("logging in to %s: %w", s.url.Host, err)
		}
		switch fault(err).(type) {
		case types.InvalidLogin, *types.InvalidLogin:
			return &LoginError{Text: FaultText(err)}
		}
		return fmt.Errorf("logging in to %s as %s: %w", s.url.Host, s.key.User, err)
	}
	s.password = password
	s.loggedIn = true
	s.gen++
	s.setStateLocked(true, nil)
	return nil
}

// Relogin logs in again with the session's password unless another caller already did since
// generation gen was handed out.
func (s *Session) Relogin(ctx context.Context, gen uint64) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.gen != gen && s.loggedIn {
		return nil
	}
	log.Printf("vsphere: session of %s at %s expired; logging in again", s.key.User, s.url.Host)
	s.loggedIn = false
	return s.loginLocked(ctx, s.password)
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

// Do runs op with the session's client. When op's failure or empty answer (ErrEmpty) turns out
// to come from a session that vCenter no longer knows (a NotAuthenticated fault, at the top or
// inside every property, or objects of the session gone), it logs in again and runs op once
// more, so that a dead session is never taken for an empty inventory. An empty answer from a
// live session is success. A failure to reach vCenter marks the link down.
func (s *Session) Do(ctx context.Context, op func(ctx context.Context, c *vim25.Client) error) error {
	const attempts = 3
	var err error
	for i := 0; i < attempts; i++ {
		c, gen := s.Client()
		err = op(ctx, c)
		if err == nil {
			s.markUp()
			return nil
		}
		if IsConnection(err) {
			if i == 0 && ctx.Err() == nil {
				// One failed call may be a kept-alive connection closed by the server: once more.
				continue
			}
			if ctx.Err() == nil {
				s.MarkDown(err)
			}
			return err
		}
		lost := IsNotAuthenticated(err)
		if !lost && (err == ErrEmpty || isObjectGone(err)) {
			ok, aerr := alive(ctx, c)
			if aerr != nil {
				if IsConnection(aerr) {
					s.MarkDown(aerr)
				}
				return aerr
			}
			if ok {
				if err == ErrEmpty {
					return nil
				}
				return err
			}
			lost = true
		}
		if !lost {
			return err
		}
		if rerr := s.Relogin(ctx, gen); rerr != nil {
			return rerr
		}
	}
	return fmt.Errorf("session to %s lost again after %d logins: %w", s.url.Host, attempts, err)
}

func (s *Session) markUp() {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.state == 2 {
		s.setStateLocked(true, nil)
	}
}

// Backoff waits d, or less when ctx ends first; it reports whether ctx is still live.
func Backoff(ctx context.Context, d time.Duration) bool {
	t := time.NewTimer(d)
	defer t.Stop()
	select {
	case <-ctx.Done():
		return false
	case <-t.C:
		return true
	}
}

// RootFolder is the reference of vCenter's root folder.
func (s *Session) RootFolder() types.ManagedObjectReference {
	c, _ := s.Client()
	return c.ServiceContent.RootFolder
}
