package wire

import (
	"log"
	"sync"
)

// budget counts the bytes that the server's connections hold: bodies of frames being read,
// requests being served and answers not yet written. When a connection asks for more than the
// total allows, the connections that hold more than it would are closed, largest first, so
// that a few large holders are cut off while the many small ones are served; when the asking
// connection would itself be the largest, it is refused. Safe for concurrent use.
type budget struct {
	mu      sync.Mutex
	total   int64
	held    int64
	holders map[*conn]int64
	shed    uint64 // connections refused or closed to keep the total
}

func newBudget(total int64) *budget {
	return &budget{total: total, holders: map[*conn]int64{}}
}

// hold makes c hold delta bytes more (fewer when negative, which is always granted). It
// reports false when c is refused: it then keeps what it held. A connection that was shed is
// refused everything from then on, and what it gives back is not counted twice.
func (b *budget) hold(c *conn, delta int64) bool { return b.take(c, delta, false) }

// holdAnswer is hold for an answer, work done that its peer asked for: others are shed for it
// whatever they hold, so that peers filling the budget with frames they never finish cannot
// get a large answer's connection closed. It is refused only to a connection that was shed.
func (b *budget) holdAnswer(c *conn, delta int64) bool { return b.take(c, delta, true) }

func (b *budget) take(c *conn, delta int64, answer bool) bool {
	b.mu.Lock()
	defer b.mu.Unlock()
	if c.shed {
		return delta <= 0
	}
	want := b.holders[c] + delta
	for delta > 0 && b.held+delta > b.total {
		var largest *conn
		for h, n := range b.holders {
			if h != c && (largest == nil || n > b.holders[largest]) {
				largest = h
			}
		}
		if largest == nil && answer {
			break // an answer is at most a frame, which the total always fits: not reached
		}
		if largest == nil || (!answer && b.holders[largest] <= want) {
			b.shed++
			return false
		}
		n := b.holders[largest]
		b.held -= n
		delete(b.holders, largest)
		largest.shed = true
		b.shed++
		log.Printf("wire: connection from %s closed: it holds %d bytes and the %d-byte budget of all connections is spent",
			largest.peer, n, b.total)
		largest.close()
	}
	b.held += delta
	if want <= 0 {
		delete(b.holders, c)
	} else {
		b.holders[c] = want
	}
	return true
}

// forget drops what c still holds (its connection ended).
func (b *budget) forget(c *conn) {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.held -= b.holders[c]
	delete(b.holders, c)
	c.shed = true
}

func (b *budget) stats() (held int64, shed uint64) {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.held, b.shed
}
