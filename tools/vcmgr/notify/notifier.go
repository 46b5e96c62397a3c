// Package notify delivers notifications to the connector's notification port: one TCP link, the
// order in which they were queued, a bounded number awaiting their answer, a link that is made
// again every second while it is down, and a queue bounded in bytes.
package notify

import (
	"bufio"
	"context"
	"errors"
	"fmt"
	"log"
	"net"
	"sync"
	"time"

	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/wire"
)

// Methods of the connector's service that carry notifications.
const (
	Service          = "CorvelService"
	MethodVMNotif    = 0
	MethodResNotif   = 1
	MethodConnStatus = 2
)

// DefaultMaxQueuedBytes bounds the notifications waiting to be sent.
const DefaultMaxQueuedBytes = 64 << 20

// ErrQueueFull is returned for a notification that would take the queue over its bound.
var ErrQueueFull = errors.New("notification queue full")

// Options of a Notifier.
type Options struct {
	Addr        string        // host:port of the notification port
	Window      int           // calls awaiting their answer at most
	Retry       time.Duration // pause between connection attempts
	CallTimeout time.Duration // an unanswered call is given up after this
	// MaxQueuedBytes bounds the serialized notifications queued and not yet sent (calls lost
	// with a link and sent again do not count): one that would take them over is refused.
	MaxQueuedBytes int
}

// Stats counts what the notifier did.
type Stats struct {
	Queued, Sent, Delivered, Dropped, Links, Refused uint64
}

type item struct {
	stream  string
	method  int32
	payload []byte
	sentAt  time.Time
	counted bool // its bytes count in queuedBytes
	dropped bool // its stream was dropped while it was in flight: not sent again
}

// Notifier queues notifications and sends them in order. Safe for concurrent use.
type Notifier struct {
	opt     Options
	mu      sync.Mutex
	cond    *sync.Cond
	queue   []*item
	pending map[uint64]*item // in flight, by call id
	nextID  uint64
	stats   Stats
	// queuedBytes are the bytes of the notifications queued by Enqueue and not yet sent.
	queuedBytes int
}

// New returns a notifier; Run delivers.
func New(opt Options) *Notifier {
	if opt.Window < 1 {
		opt.Window = 8
	}
	if opt.Retry <= 0 {
		opt.Retry = time.Second
	}
	if opt.CallTimeout <= 0 {
		opt.CallTimeout = 60 * time.Second
	}
	if opt.MaxQueuedBytes <= 0 {
		opt.MaxQueuedBytes = DefaultMaxQueuedBytes
	}
	n := &Notifier{opt: opt, pending: make(map[uint64]*item), nextID: 1}
	n.cond = sync.NewCond(&n.mu)
	return n
}

// Enqueue queues msg for method under the name stream; msg is serialized at once, so later
// changes to it are not sent. A notification that would take the queue over its bound is
// refused with ErrQueueFull (logged the first time and then once in a thousand).
func (n *Notifier) Enqueue(stream string, method int32, msg proto.Message) error {
	payload, err := proto.Marshal(msg)
	if err != nil {
		return fmt.Errorf("encoding notification: %w", err)
	}
	n.mu.Lock()
	if n.queuedBytes+len(payload) > n.opt.MaxQueuedBytes {
		if n.stats.Refused%1000 == 0 {
			log.Printf("notifier: queue full (%d bytes waiting for %s); notification for %s refused (%d so far)",
				n.queuedBytes, n.opt.Addr, stream, n.stats.Refused+1)
		}
		n.stats.Refused++
		n.mu.Unlock()
		return ErrQueueFull
	}
	n.queue = append(n.queue, &item{stream: stream, method: method, payload: payload, counted: true})
	n.queuedBytes += len(payload)
	n.stats.Queued++
	n.mu.Unlock()
	n.cond.Broadcast()
	return nil
}

// Drop forgets what stream has queued and not yet sent; its calls in flight are not sent again
// if their link is lost.
func (n *Notifier) Drop(stream string) {
	n.mu.Lock()
	for _, it := range n.pending {
		if it.stream == stream {
			it.dropped = true
		}
	}
	kept := n.queue[:0]
	for _, it := range n.queue {
		if it.stream != stream {
			kept = append(kept, it)
		} else {
			n.unqueueLocked(it)
		}
	}
	for i := len(kept); i < len(n.queue); i++ {
		n.queue[i] = nil
	}
	n.queue = kept
	n.mu.Unlock()
}

// unqueueLocked takes an item's bytes off the queue's count.
func (n *Notifier) unqueueLocked(it *item) {
	if it.counted {
		n.queuedBytes -= len(it.payload)
		it.counted = false
	}
}

// QueuedBytes returns the bytes of the notifications queued and not yet sent.
func (n *Notifier) QueuedBytes() int {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.queuedBytes
}

// Stats returns the counters.
func (n *Notifier) Stats() Stats {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.stats
}

// Backlog is the number of notifications queued or awaiting their answer.
func (n *Notifier) Backlog() int {
	n.mu.Lock()
	defer n.mu.Unlock()
	return len(n.queue) + len(n.pending)
}

// Run delivers until ctx ends.
func (n *Notifier) Run(ctx context.Context) {
	go func() {
		<-ctx.Done()
		n.cond.Broadcast()
	}()
	for ctx.Err() == nil {
		n.mu.Lock()
		for len(n.queue) == 0 && ctx.Err() == nil {
			n.cond.Wait()
		}
		n.mu.Unlock()
		if ctx.Err() != nil {
			return
		}
		d := net.Dialer{Timeout: 5 * time.Second}
		c, err := d.DialContext(ctx, "tcp", n.opt.Addr)
		if err != nil {
			log.Printf("notify: cannot reach %s: %v; retrying", n.opt.Addr, err)
			sleep(ctx, n.opt.Retry)
			continue
		}
		n.mu.Lock()
		n.stats.Links++
		n.mu.Unlock()
		err = n.deliver(ctx, c)
		c.Close()
		n.requeuePending()
		if ctx.Err() == nil {
			log.Printf("notify: link to %s lost: %v; resending what it carried", n.opt.Addr, err)
			sleep(ctx, n.opt.Retry)
		}
	}
}

func sleep(ctx context.Context, d time.Duration) {
	t := time.NewTimer(d)
	defer t.Stop()
	select {
	case <-ctx.Done():
	case <-t.C:
	}
}

// requeuePending puts the calls lost with the link back at the head of the queue, in order.
func (n *Notifier) requeuePending() {
	n.mu.Lock()
	defer n.mu.Unlock()
	if len(n.pending) == 0 {
		return
	}
	ids := make([]uint64, 0, len(n.pending))
	for id := range n.pending {
		ids = append(ids, id)
	}
	sortIDs(ids)
	lost := make([]*item, 0, len(ids)+len(n.queue))
	for _, id := range ids {
		if it := n.pending[id]; !it.dropped {
			lost = append(lost, it)
		}
		delete(n.pending, id)
	}
	n.queue = append(lost, n.queue...)
}

func sortIDs(ids []uint64) {
	for i := 1; i < len(ids); i++ {
		for j := i; j > 0 && ids[j] < ids[j-1]; j-- {
			ids[j], ids[j-1] = ids[j-1], ids[j]
		}
	}
}

// deliver sends over one connection until it fails or ctx ends.
func (n *Notifier) deliver(ctx context.Context, c net.Conn) error {
	linkCtx, cancel := context.WithCancel(ctx)
	defer cancel()
	readErr := make(chan error, 1)
	go func() {
		readErr <- n.readAnswers(c)
		// Under the lock, so that the writer cannot be between its look at readErr and its wait.
		n.mu.Lock()
		n.cond.Broadcast()
		n.mu.Unlock()
	}()
	go func() {
		// Wakes the writer when the reader stops and gives up calls that were never answered.
		t := time.NewTicker(time.Second)
		defer t.Stop()
		for {
			select {
			case <-linkCtx.Done():
				n.cond.Broadcast()
				return
			case <-t.C:
				n.expire()
			}
		}
	}()
	w := bufio.NewWriter(c)
	for {
		n.mu.Lock()
		for linkCtx.Err() == nil && (len(n.queue) == 0 || len(n.pending) >= n.opt.Window) {
			select {
			case err := <-readErr:
				n.mu.Unlock()
				return err
			default:
			}
			n.cond.Wait()
		}
		if linkCtx.Err() != nil {
			n.mu.Unlock()
			return linkCtx.Err()
		}
		select {
		case err := <-readErr:
			n.mu.Unlock()
			return err
		default:
		}
		var batch []*pb.RpcFrame
		for len(n.queue) > 0 && len(n.pending) < n.opt.Window {
			it := n.queue[0]
			n.queue[0] = nil
			n.queue = n.queue[1:]
			n.unqueueLocked(it)
			id := n.nextID
			n.nextID++
			it.sentAt = time.Now()
			n.pending[id] = it
			n.stats.Sent++
			batch = append(batch, &pb.RpcFrame{CallId: proto.Uint64(id), Kind: pb.RpcFrame_REQUEST.Enum(),
				Service: proto.String(Service), MethodIndex: proto.Int32(it.method), Payload: it.payload})
		}
		n.mu.Unlock()
		for _, f := range batch {
			if err := wire.WriteFrame(w, f); err != nil {
				return err
			}
		}
		if err := w.Flush(); err != nil {
			return err
		}
	}
}

func (n *Notifier) expire() {
	n.mu.Lock()
	defer n.mu.Unlock()
	for id, it := range n.pending {
		if time.Since(it.sentAt) > n.opt.CallTimeout {
			log.Printf("notify: call %d on stream %s unanswered after %v; dropped", id, it.stream, n.opt.CallTimeout)
			delete(n.pending, id)
			n.stats.Dropped++
		}
	}
	n.cond.Broadcast()
}

func (n *Notifier) readAnswers(c net.Conn) error {
	r := bufio.NewReader(c)
	for {
		f, err := wire.ReadFrame(r)
		if err != nil {
			return err
		}
		if f.GetKind() != pb.RpcFrame_RESPONSE {
			return errors.New("peer sent a frame that is not an answer")
		}
		n.mu.Lock()
		it, ok := n.pending[f.GetCallId()]
		if ok {
			delete(n.pending, f.GetCallId())
			if f.GetStatus() != 0 {
				n.stats.Dropped++
				log.Printf("notify: call %d on stream %s refused: %d %s", f.GetCallId(), it.stream, f.GetStatus(), f.GetErrorText())
			} else {
				n.stats.Delivered++
			}
		}
		n.mu.Unlock()
		n.cond.Broadcast()
	}
}
