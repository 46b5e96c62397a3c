package vsphere

import (
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"log"
	"sync"
	"time"
)

// RefusedLoginHold is how long a password that vCenter refused is not sent again for the same
// vCenter and user: directory services lock an account after a few failed logins, and the
// connector retries on its own timer.
const RefusedLoginHold = time.Minute

// guard remembers refused logins by a salted hash of the vCenter, user and password (neither
// passwords nor addresses are kept, so a refusal costs a few dozen bytes however long they
// are), and answers a login with a recently refused password at once. It holds at most
// maxRefusals; past that the oldest is forgotten.
type guard struct {
	clock Clock
	salt  [16]byte
	mu    sync.Mutex
	held  map[guardKey]*refusal
}

type guardKey [sha256.Size]byte

// maxRefusals bounds the refusals held; maxRefusalText the text kept of each.
const (
	maxRefusals    = 10000
	maxRefusalText = 512
)

type refusal struct {
	at     time.Time
	text   string
	logged bool
}

func newGuard(clock Clock) *guard {
	g := &guard{clock: clock, held: map[guardKey]*refusal{}}
	_, _ = rand.Read(g.salt[:])
	return g
}

func (g *guard) keyOf(key Key, password string) guardKey {
	h := sha256.New()
	h.Write(g.salt[:])
	for _, part := range []string{key.URL, key.User, password} {
		var n [8]byte
		binary.BigEndian.PutUint64(n[:], uint64(len(part)))
		h.Write(n[:])
		h.Write([]byte(part))
	}
	var k guardKey
	copy(k[:], h.Sum(nil))
	return k
}

// check returns the refusal of password for key when it is less than RefusedLoginHold old.
func (g *guard) check(key Key, password string) error {
	now := g.clock.Now()
	g.mu.Lock()
	defer g.mu.Unlock()
	k := g.keyOf(key, password)
	r, ok := g.held[k]
	if !ok {
		return nil
	}
	until := r.at.Add(RefusedLoginHold)
	if !now.Before(until) {
		delete(g.held, k)
		return nil
	}
	if !r.logged {
		r.logged = true
		log.Printf("vsphere: %s at %s: the password refused at %s is not sent again before %s", key.User, key.URL,
			r.at.Format(time.RFC3339), until.Format(time.RFC3339))
	}
	return &LoginError{Text: r.text, Held: true}
}

// record remembers a refusal (and forgets refusals that are no longer held).
func (g *guard) record(key Key, password, text string) {
	now := g.clock.Now()
	g.mu.Lock()
	defer g.mu.Unlock()
	var oldest *guardKey
	for k, r := range g.held {
		if !now.Before(r.at.Add(RefusedLoginHold)) {
			delete(g.held, k)
		} else if oldest == nil || r.at.Before(g.held[*oldest].at) {
			k := k
			oldest = &k
		}
	}
	if len(g.held) >= maxRefusals && oldest != nil {
		delete(g.held, *oldest)
	}
	if len(text) > maxRefusalText {
		text = text[:maxRefusalText] + "..."
	}
	g.held[g.keyOf(key, password)] = &refusal{at: now, text: text}
}

// forget drops the refusal of a password that vCenter has now accepted.
func (g *guard) forget(key Key, password string) {
	g.mu.Lock()
	defer g.mu.Unlock()
	delete(g.held, g.keyOf(key, password))
}
