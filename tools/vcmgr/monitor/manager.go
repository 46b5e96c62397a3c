// Package monitor keeps the VM and resource monitors that the connector starts: one property
// collector session per monitor (WaitForUpdatesEx on a container view of the datacenter), a
// resynchronisation in batches when it starts or its session was lost, then live changes, and
// connection reports when the link to vCenter drops and comes back.
package monitor

import (
	"context"
	"errors"
	"fmt"
	"log"
	"runtime/debug"
	"sync"
	"time"

	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/notify"
	"kyv/vcmgr/vsphere"
)

// Kind of monitor.
type Kind int

const (
	VM Kind = iota
	Resource
)

func (k Kind) String() string {
	if k == VM {
		return "VM"
	}
	return "resource"
}

// Sink takes notifications for delivery (a *notify.Notifier).
type Sink interface {
	Enqueue(stream string, method int32, msg proto.Message) error
	Drop(stream string)
}

// Options of the monitors.
type Options struct {
	Batch   int           // objects per resynchronisation message
	MaxWait time.Duration // longest wait of one WaitForUpdatesEx (at least a second)
	Backoff time.Duration // first pause after a failure (doubles up to ten times as long)
	// ConnectorGone stops the monitors that a connector started once no connection from its
	// address has been open for this long (0: never).
	ConnectorGone time.Duration
	Clock         vsphere.Clock // nil: the real clock
}

// Manager runs the monitors. Safe for concurrent use.
type Manager struct {
	pool  *vsphere.Pool
	sink  Sink
	opt   Options
	mu    sync.Mutex
	mons  map[monKey]*mon
	peers map[string]*peer // connectors by address
}

// peer is a connector's address: its open connections and, while it has none, the timer that
// stops its monitors.
type peer struct {
	conns int
	gen   uint64
	timer vsphere.Timer
}

// Errors that end a monitor's watch from this side.
var (
	errStopped   = errors.New("monitor stopped or replaced")
	errQueueFull = errors.New("notification refused: the queue is full")
	errInternal  = errors.New("internal error")
)

type monKey struct {
	kind  Kind
	cloud string
}

type mon struct {
	kind   Kind
	cloud  string
	url    string // as the connector gave it; echoed in notifications
	dcUUID string
	acct   vsphere.Account
	key    vsphere.Key
	origin string // address of the connector that started it ("" for none)
	cancel context.CancelFunc
	done   chan struct{}
}

// NewManager returns a manager without monitors.
func NewManager(pool *vsphere.Pool, sink Sink, opt Options) *Manager {
	if opt.Batch < 1 {
		opt.Batch = 500
	}
	if opt.MaxWait <= 0 {
		opt.MaxWait = 30 * time.Second
	}
	if opt.MaxWait < time.Second {
		opt.MaxWait = time.Second // a wait of 0 s returns at once: the collector would be polled
	}
	if opt.Backoff <= 0 {
		opt.Backoff = time.Second
	}
	if opt.Clock == nil {
		opt.Clock = vsphere.RealClock
	}
	return &Manager{pool: pool, sink: sink, opt: opt, mons: make(map[monKey]*mon), peers: make(map[string]*peer)}
}

func stream(kind Kind, cloud string) string {
	if kind == VM {
		return "vm:" + cloud
	}
	return "resource:" + cloud
}

// Start starts, or restarts, the monitor of kind for the request's cloud; what the previous one
// had queued is dropped. origin is the address of the connector that asked for it.
func (m *Manager) Start(ctx context.Context, kind Kind, req *pb.VIVcenterMonitorReq, origin string) {
	acct := vsphere.Account{URL: req.GetAdmin().GetVcenterUrl(), User: req.GetAdmin().GetName(), Password: req.GetAdmin().GetPassword()}
	key, err := vsphere.KeyOf(acct)
	if err != nil {
		log.Printf("monitor: %s monitor of cloud %s not started: %v", kind, req.GetCloudUuid(), err)
		m.status(req.GetCloudUuid(), acct.URL, req.GetDcUuid(), false, pb.CORVEL_STATUS_CORVEL_CONN_FAILURE, err.Error())
		return
	}
	mctx, cancel := context.WithCancel(ctx)
	mo := &mon{kind: kind, cloud: req.GetCloudUuid(), url: acct.URL, dcUUID: req.GetDcUuid(), acct: acct, key: key,
		origin: origin, cancel: cancel, done: make(chan struct{})}
	m.mu.Lock()
	if old, ok := m.mons[monKey{kind, mo.cloud}]; ok {
		old.cancel()
	}
	m.mons[monKey{kind, mo.cloud}] = mo
	m.mu.Unlock()
	m.sink.Drop(stream(kind, mo.cloud))
	log.Printf("monitor: %s monitor started for cloud %s (%s, %s)", kind, mo.cloud, mo.url, mo.dcUUID)
	go func() {
		defer close(mo.done)
		m.run(mctx, mo)
	}()
}

// Stop stops the monitor of kind for cloud and drops what it queued; false when none ran.
func (m *Manager) Stop(kind Kind, cloud string) bool {
	m.mu.Lock()
	mo, ok := m.mons[monKey{kind, cloud}]
	if ok {
		delete(m.mons, monKey{kind, cloud})
		mo.cancel()
	}
	m.mu.Unlock()
	m.sink.Drop(stream(kind, cloud))
	if ok {
		log.Printf("monitor: %s monitor of cloud %s stopped", kind, cloud)
	}
	return ok
}

// StopAll stops every monitor and waits for them.
func (m *Manager) StopAll() {
	m.mu.Lock()
	var all []*mon
	for k, mo := range m.mons {
		mo.cancel()
		all = append(all, mo)
		delete(m.mons, k)
	}
	m.mu.Unlock()
	for _, mo := range all {
		<-mo.done
	}
}

// Count returns the number of running monitors of kind.
func (m *Manager) Count(kind Kind) int {
	m.mu.Lock()
	defer m.mu.Unlock()
	n := 0
	for k := range m.mons {
		if k.kind == kind {
			n++
		}
	}
	return n
}

// OnState reports a change of the link to a vCenter to every cloud monitored over it.
func (m *Manager) OnState(key vsphere.Key, up bool, reason string) {
	type target struct{ url, dc string }
	clouds := map[string]target{}
	m.mu.Lock()
	for _, mo := range m.mons {
		if mo.key == key {
			clouds[mo.cloud] = target{mo.url, mo.dcUUID}
		}
	}
	m.mu.Unlock()
	status, text := pb.CORVEL_STATUS_CORVEL_SUCCESS, "connected"
	if !up {
		status, text = pb.CORVEL_STATUS_CORVEL_CONN_FAILURE, reason
	}
	for cloud, t := range clouds {
		log.Printf("monitor: vCenter %s %s for cloud %s", key.URL, map[bool]string{true: "reconnected", false: "unreachable"}[up], cloud)
		m.status(cloud, t.url, t.dc, up, status, text)
	}
}

func (m *Manager) status(cloud, url, dc string, up bool, status pb.CORVEL_STATUS, text string) {
	msg := &pb.VIVcenterStatus{VcenterUrl: proto.String(url), DcUuid: proto.String(dc), ConnectStatus: proto.Bool(up),
		Status: status.Enum(), StatusString: proto.String(text)}
	if err := m.sink.Enqueue("status:"+cloud, notify.MethodConnStatus, msg); err != nil {
		log.Printf("monitor: status of cloud %s not queued: %v", cloud, err)
	}
}

// send queues msg for mo unless mo was stopped or replaced meanwhile (errStopped). A
// notification that the queue refused is lost to the connector, which then holds a state that
// is no longer vCenter's: errQueueFull ends the watch, which starts over with a
// resynchronisation.
func (m *Manager) send(mo *mon, method int32, msg proto.Message) error {
	m.mu.Lock()
	defer m.mu.Unlock()
	if m.mons[monKey{mo.kind, mo.cloud}] != mo {
		return errStopped
	}
	if err := m.sink.Enqueue(stream(mo.kind, mo.cloud), method, msg); err != nil {
		if errors.Is(err, notify.ErrQueueFull) {
			return errQueueFull
		}
		log.Printf("monitor: notification of cloud %s not queued: %v", mo.cloud, err)
	}
	return nil
}

// ConnOpened is told that a connection from a connector's address was opened.
func (m *Manager) ConnOpened(addr string) {
	m.mu.Lock()
	defer m.mu.Unlock()
	p, ok := m.peers[addr]
	if !ok {
		p = &peer{}
		m.peers[addr] = p
	}
	p.conns++
	p.gen++
	if p.timer != nil {
		p.timer.Stop()
		p.timer = nil
	}
}

// ConnClosed is told that a connection from a connector's address was closed; when it was the
// last one, the monitors started from there stop unless a connection comes back within
// ConnectorGone.
func (m *Manager) ConnClosed(addr string) {
	m.mu.Lock()
	defer m.mu.Unlock()
	p, ok := m.peers[addr]
	if !ok || p.conns == 0 {
		return
	}
	if p.conns--; p.conns > 0 || m.opt.ConnectorGone <= 0 {
		return
	}
	p.gen++
	gen := p.gen
	p.timer = m.opt.Clock.AfterFunc(m.opt.ConnectorGone, func() { m.connectorGone(addr, gen) })
}

// connectorGone stops the monitors started from addr, which has had no connection since the
// change gen.
func (m *Manager) connectorGone(addr string, gen uint64) {
	m.mu.Lock()
	p, ok := m.peers[addr]
	if !ok || p.gen != gen || p.conns > 0 {
		m.mu.Unlock()
		return
	}
	delete(m.peers, addr)
	var gone []monKey
	for k, mo := range m.mons {
		if mo.origin == addr {
			gone = append(gone, k)
		}
	}
	m.mu.Unlock()
	if len(gone) == 0 {
		return
	}
	log.Printf("monitor: no connector at %s for %v; stopping the %d monitors it started", addr, m.opt.ConnectorGone, len(gone))
	for _, k := range gone {
		m.Stop(k.kind, k.cloud)
	}
}

// run keeps the monitor's watch going: logs in, watches, and after a failure logs in again (a
// lost session) or waits for vCenter to come back (a lost link). A refused login is reported
// and ends the monitor: retrying a wrong password could lock the account.
func (m *Manager) run(ctx context.Context, mo *mon) {
	wait := m.opt.Backoff
	for ctx.Err() == nil {
		s, err := m.pool.Session(ctx, mo.acct)
		if err != nil {
			if ctx.Err() != nil {
				return
			}
			var le *vsphere.LoginError
			if errors.As(err, &le) {
				log.Printf("monitor: %s monitor of cloud %s refused: %v", mo.kind, mo.cloud, err)
				m.status(mo.cloud, mo.url, mo.dcUUID, false, pb.CORVEL_STATUS_CORVEL_BAD_CREDENTIALS, le.Text)
				m.Stop(mo.kind, mo.cloud)
				return
			}
			log.Printf("monitor: %s monitor of cloud %s cannot log in: %v", mo.kind, mo.cloud, err)
			if !vsphere.Backoff(ctx, wait) {
				return
			}
			wait = next(wait, m.opt.Backoff)
			continue
		}
		_, gen := s.Client()
		synced, err := m.safeWatch(ctx, mo, s)
		if ctx.Err() != nil || errors.Is(err, errStopped) {
			return
		}
		if synced {
			wait = m.opt.Backoff
		}
		switch {
		case errors.Is(err, errQueueFull) || errors.Is(err, errInternal):
			// What it queued may be a part of a resynchronisation: it is dropped, and the next
			// resynchronisation replaces it.
			log.Printf("monitor: %s monitor of cloud %s: %v; resynchronising", mo.kind, mo.cloud, err)
			m.sink.Drop(stream(mo.kind, mo.cloud))
			if !vsphere.Backoff(ctx, wait) {
				return
			}
			wait = next(wait, m.opt.Backoff)
		case vsphere.IsNotAuthenticated(err):
			log.Printf("monitor: %s monitor of cloud %s lost its session; logging in again and resynchronising", mo.kind, mo.cloud)
			if rerr := s.Relogin(ctx, gen); rerr != nil {
				log.Printf("monitor: %s monitor of cloud %s: %v", mo.kind, mo.cloud, rerr)
				if !vsphere.Backoff(ctx, wait) {
					return
				}
				wait = next(wait, m.opt.Backoff)
			}
		case vsphere.IsTransport(err):
			s.MarkDown(err)
			log.Printf("monitor: %s monitor of cloud %s lost vCenter: %v", mo.kind, mo.cloud, err)
			if !vsphere.Backoff(ctx, wait) {
				return
			}
			wait = next(wait, m.opt.Backoff)
		default:
			log.Printf("monitor: %s monitor of cloud %s failed: %v", mo.kind, mo.cloud, err)
			if !vsphere.Backoff(ctx, wait) {
				return
			}
			wait = next(wait, m.opt.Backoff)
		}
	}
}

// safeWatch is watch with a panic turned into an error: a fault in one monitor ends its watch,
// which starts over, and neither the other monitors nor the process.
func (m *Manager) safeWatch(ctx context.Context, mo *mon, s *vsphere.Session) (synced bool, err error) {
	defer func() {
		if r := recover(); r != nil {
			log.Printf("monitor: %s monitor of cloud %s failed: %v\n%s", mo.kind, mo.cloud, r, debug.Stack())
			err = fmt.Errorf("%w: %v", errInternal, r)
		}
	}()
	return m.watch(ctx, mo, s)
}

func next(d, base time.Duration) time.Duration {
	d *= 2
	if d > 10*base {
		d = 10 * base
	}
	return d
}
