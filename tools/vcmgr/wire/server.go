package wire

import (
	"bufio"
	"context"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"runtime/debug"
	"sync"
	"syscall"
	"time"

	"google.golang.org/protobuf/proto"

	"kyv/pb"
)

// Handler serves the calls of one service. Serial reports whether a method must run in arrival
// order on the connection's reader (quick bookkeeping such as starting a monitor); other calls
// run concurrently. Call returns the answer to send, or nil for a one-way call.
type Handler interface {
	Service() string
	Serial(method int32) bool
	Call(ctx context.Context, method int32, payload []byte, oneWay bool) (answer []byte, status int32, text string)
}

// ConnWatcher is told when a connection opens and when it closes, by the address (host,
// without the port) of its peer.
type ConnWatcher interface {
	ConnOpened(addr string)
	ConnClosed(addr string)
}

type peerKey struct{}

// Peer returns the address (host, without the port) of the peer of the connection that the
// call of ctx came in on; "" outside a call.
func Peer(ctx context.Context) string {
	p, _ := ctx.Value(peerKey{}).(string)
	return p
}

// Defaults of Limits.
const (
	// DefaultMaxRequestBytes fits the largest request the connector sends (the interest list of
	// a performance monitor at 40,000 VMs is some 4 MB) several times over.
	DefaultMaxRequestBytes = 16 << 20
	DefaultMaxConns        = 128
	DefaultMaxConnCalls    = 256
	DefaultMaxUnsentBytes  = 8 << 20
	DefaultBufferBytes     = 256 << 20
)

// Limits bound what the peers of a server may make it hold. Zero fields take their defaults.
type Limits struct {
	// MaxRequestBytes is the largest frame read; a longer length prefix closes the connection.
	MaxRequestBytes int
	// MaxConns is the number of connections open at once; newcomers over it are closed.
	MaxConns int
	// MaxConnCalls is the number of calls of one connection served at once; its next frame is
	// read when one of them has ended.
	MaxConnCalls int
	// MaxUnsentBytes is the size of a connection's answers not yet taken by its peer past which
	// its frames are no longer read, until the peer takes them.
	MaxUnsentBytes int64
	// BufferBytes is the total that all connections may hold: bodies of frames being read,
	// requests being served, answers not yet written. Past it the largest holder is closed.
	// At least MaxRequestBytes plus MaxFrameBytes (one request and one answer at their largest).
	BufferBytes int64
}

func (l Limits) withDefaults() Limits {
	if l.MaxRequestBytes <= 0 {
		l.MaxRequestBytes = DefaultMaxRequestBytes
	}
	if l.MaxConns <= 0 {
		l.MaxConns = DefaultMaxConns
	}
	if l.MaxConnCalls <= 0 {
		l.MaxConnCalls = DefaultMaxConnCalls
	}
	if l.MaxUnsentBytes <= 0 {
		l.MaxUnsentBytes = DefaultMaxUnsentBytes
	}
	if l.BufferBytes <= 0 {
		l.BufferBytes = DefaultBufferBytes
	}
	return l
}

// Stats tells what the server holds now.
type Stats struct {
	Conns    int    // connections open
	Calls    int    // calls being served
	Unsent   int64  // bytes of answers not yet written
	Buffered int64  // bytes counted by the budget
	Refused  uint64 // connections closed at once for being over MaxConns
	Shed     uint64 // connections closed to keep BufferBytes (others', or their own asking)
}

// Server accepts connections on a listener and serves each frame of each connection with the
// handler of the frame's service. Frames of another kind or service are answered with an error
// (requests) or logged (one-way); an unreadable stream closes its connection; a handler that
// panics is answered with an error. What peers make it hold is bounded by its Limits.
type Server struct {
	handlers  map[string]Handler
	watcher   ConnWatcher
	limits    Limits
	budget    *budget
	refusals  rateLog
	acceptLog rateLog
	wg        sync.WaitGroup
	mu        sync.Mutex
	conns     map[*conn]struct{}
	refused   uint64
	closed    bool
}

// NewServer serves the given handlers, each under its service's full name, within the default
// limits.
func NewServer(handlers ...Handler) *Server {
	s := &Server{handlers: make(map[string]Handler), conns: make(map[*conn]struct{})}
	for _, h := range handlers {
		s.handlers[h.Service()] = h
	}
	s.SetLimits(Limits{})
	return s
}

// SetLimits replaces the limits; call before Serve.
func (s *Server) SetLimits(l Limits) {
	s.limits = l.withDefaults()
	s.budget = newBudget(s.limits.BufferBytes)
}

// Watch makes w hear of connections opening and closing; call before Serve.
func (s *Server) Watch(w ConnWatcher) { s.watcher = w }

// Stats returns what the server holds now.
func (s *Server) Stats() Stats {
	var st Stats
	s.mu.Lock()
	st.Conns, st.Refused = len(s.conns), s.refused
	conns := make([]*conn, 0, len(s.conns))
	for c := range s.conns {
		conns = append(conns, c)
	}
	s.mu.Unlock()
	for _, c := range conns {
		c.mu.Lock()
		st.Calls += c.calls
		st.Unsent += c.unsent
		c.mu.Unlock()
	}
	st.Buffered, st.Shed = s.budget.stats()
	return st
}

// Serve accepts connections until the listener is closed or ctx ends; it then closes every
// connection and waits for their calls to finish. Failures to accept that pass (no descriptor
// left, a connection aborted while queued) are logged and retried after a pause.
func (s *Server) Serve(ctx context.Context, l net.Listener) error {
	go func() {
		<-ctx.Done()
		l.Close()
	}()
	var pause time.Duration
	for {
		nc, err := l.Accept()
		if err != nil {
			if ctx.Err() != nil || errors.Is(err, net.ErrClosed) {
				s.shutdown()
				return nil
			}
			if !passing(err) {
				s.shutdown()
				return err
			}
			if pause = 2 * pause; pause == 0 {
				pause = 5 * time.Millisecond
			} else if pause > time.Second {
				pause = time.Second
			}
			s.acceptLog.printf("wire: accepting a connection: %v; trying again in %v", err, pause)
			t := time.NewTimer(pause)
			select {
			case <-ctx.Done():
			case <-t.C:
			}
			t.Stop()
			continue
		}
		pause = 0
		s.mu.Lock()
		if s.closed {
			s.mu.Unlock()
			nc.Close()
			continue
		}
		if n := len(s.conns); n >= s.limits.MaxConns {
			s.refused++
			s.mu.Unlock()
			s.refusals.printf("wire: connection from %s closed: %d connections are open, the most allowed", nc.RemoteAddr(), n)
			nc.Close()
			continue
		}
		c := newConn(s, nc)
		s.conns[c] = struct{}{}
		s.mu.Unlock()
		s.wg.Add(1)
		go s.serveConn(ctx, c)
	}
}

// passing reports whether a failure to accept may go away by itself.
func passing(err error) bool {
	var ne net.Error
	if errors.As(err, &ne) && ne.Timeout() {
		return true
	}
	return errors.Is(err, syscall.EMFILE) || errors.Is(err, syscall.ENFILE) || errors.Is(err, syscall.ENOBUFS) ||
		errors.Is(err, syscall.ENOMEM) || errors.Is(err, syscall.ECONNABORTED) || errors.Is(err, syscall.ECONNRESET)
}

func (s *Server) shutdown() {
	s.mu.Lock()
	s.closed = true
	for c := range s.conns {
		c.close()
	}
	s.mu.Unlock()
	s.wg.Wait()
}

// conn is one connection: its calls in flight and its answers not yet written, which decide
// whether its next frame is read.
type conn struct {
	srv  *Server
	nc   net.Conn
	peer string     // the peer's address with its port, for log lines
	wmu  sync.Mutex // serialises writes

	mu     sync.Mutex
	room   *sync.Cond // signalled when calls or unsent go down, and at closing
	calls  int
	unsent int64
	closed bool
	paused rateLog

	shed bool // guarded by the budget's lock
}

func newConn(s *Server, nc net.Conn) *conn {
	c := &conn{srv: s, nc: nc, peer: nc.RemoteAddr().String()}
	c.room = sync.NewCond(&c.mu)
	return c
}

// close closes the connection; the reader and the writers see it fail.
func (c *conn) close() {
	c.mu.Lock()
	c.closed = true
	c.room.Broadcast()
	c.mu.Unlock()
	c.nc.Close()
}

// waitRoom waits until the connection may start one more call: fewer calls than the limit and
// not more unsent answers than the limit. False once the connection is closed.
func (c *conn) waitRoom() bool {
	lim := &c.srv.limits
	c.mu.Lock()
	defer c.mu.Unlock()
	if !c.closed && (c.calls >= lim.MaxConnCalls || c.unsent > lim.MaxUnsentBytes) {
		c.paused.printf("wire: connection from %s: %d calls being served, %d bytes of answers not taken; its requests wait",
			c.peer, c.calls, c.unsent)
	}
	for !c.closed && (c.calls >= lim.MaxConnCalls || c.unsent > lim.MaxUnsentBytes) {
		c.room.Wait()
	}
	if c.closed {
		return false
	}
	c.calls++
	return true
}

// endCall ends a call that held n bytes of request.
func (c *conn) endCall(n int) {
	c.mu.Lock()
	c.calls--
	c.room.Broadcast()
	c.mu.Unlock()
	c.srv.budget.hold(c, -int64(n))
}

// send writes one frame; answers wait for the ones before them. An answer that the budget
// cannot hold closes the connection.
func (c *conn) send(f *pb.RpcFrame) {
	buf, err := encodeFrame(f)
	if err != nil {
		log.Printf("wire: answer to call %d for %s not sent: %v", f.GetCallId(), c.peer, err)
		return
	}
	n := int64(len(buf))
	if !c.srv.budget.holdAnswer(c, n) {
		c.close() // shed for the budget already
		return
	}
	c.mu.Lock()
	c.unsent += n
	c.mu.Unlock()
	c.wmu.Lock()
	_, err = c.nc.Write(buf)
	c.wmu.Unlock()
	c.mu.Lock()
	c.unsent -= n
	c.room.Broadcast()
	c.mu.Unlock()
	c.srv.budget.hold(c, -n)
	if err != nil && !errors.Is(err, net.ErrClosed) {
		log.Printf("wire: answer to call %d for %s not sent: %v", f.GetCallId(), c.peer, err)
	}
}

// errBudget ends the read of a frame whose body the budget of all connections cannot hold.
var errBudget = errors.New("the budget of all connections cannot hold the frame")

// readBuffer is the buffer each connection reads through; larger bodies are read past it.
const readBuffer = 16 << 10

func (s *Server) serveConn(ctx context.Context, c *conn) {
	defer s.wg.Done()
	addr := c.peer
	if host, _, err := net.SplitHostPort(addr); err == nil {
		addr = host
	}
	if s.watcher != nil {
		s.watcher.ConnOpened(addr)
	}
	var calls sync.WaitGroup
	defer func() {
		// Calls under way finish and send their answers before the connection closes.
		calls.Wait()
		c.close()
		s.budget.forget(c)
		s.mu.Lock()
		delete(s.conns, c)
		s.mu.Unlock()
		if s.watcher != nil {
			s.watcher.ConnClosed(addr)
		}
	}()
	ctx = context.WithValue(ctx, peerKey{}, addr)
	r := bufio.NewReaderSize(c.nc, readBuffer)
	for {
		if !c.waitRoom() {
			return
		}
		f, held, err := s.readRequest(c, r)
		if err != nil {
			c.endCall(held)
			if err != io.EOF && !errors.Is(err, net.ErrClosed) {
				log.Printf("wire: connection from %s closed: %v", c.peer, err)
			}
			return
		}
		kind := f.GetKind()
		if kind != pb.RpcFrame_REQUEST && kind != pb.RpcFrame_ONE_WAY {
			c.endCall(held)
			log.Printf("wire: frame of kind %v from %s is not a request; connection closed", kind, c.peer)
			return
		}
		h, ok := s.handlers[f.GetService()]
		if !ok {
			s.reject(c, f, "unknown service '"+f.GetService()+"'")
			c.endCall(held)
			continue
		}
		run := func() {
			defer c.endCall(held)
			s.dispatch(ctx, c, h, f)
		}
		if h.Serial(f.GetMethodIndex()) {
			run()
			continue
		}
		calls.Add(1)
		go func() {
			defer calls.Done()
			run()
		}()
	}
}

// readRequest reads the connection's next frame, its body's growth granted by the budget; held
// is what the connection holds for it, given back when its call ends.
func (s *Server) readRequest(c *conn, r io.Reader) (f *pb.RpcFrame, held int, err error) {
	f, n, err := ReadFrameLimited(r, s.limits.MaxRequestBytes, func(capacity int) error {
		if !s.budget.hold(c, int64(capacity-held)) {
			return errBudget
		}
		held = capacity
		return nil
	})
	if err == nil && n < held {
		// The body was decoded into f, which holds about as much as the body.
		s.budget.hold(c, int64(n-held))
		held = n
	}
	return f, held, err
}

func (s *Server) dispatch(ctx context.Context, c *conn, h Handler, f *pb.RpcFrame) {
	oneWay := f.GetKind() == pb.RpcFrame_ONE_WAY
	answer, status, text := call(ctx, h, f, oneWay)
	if oneWay {
		if status != 0 {
			log.Printf("wire: one-way call %s/%d failed: %s", f.GetService(), f.GetMethodIndex(), text)
		}
		return
	}
	out := &pb.RpcFrame{CallId: proto.Uint64(f.GetCallId()), Kind: pb.RpcFrame_RESPONSE.Enum()}
	if status != 0 {
		out.Status = proto.Int32(status)
		out.ErrorText = proto.String(text)
	} else {
		out.Payload = answer
	}
	c.send(out)
}

// call runs the handler; a panic is logged with its stack and answered as a failure.
func call(ctx context.Context, h Handler, f *pb.RpcFrame, oneWay bool) (answer []byte, status int32, text string) {
	defer func() {
		if r := recover(); r != nil {
			log.Printf("wire: call %d of %s/%d failed: %v\n%s", f.GetCallId(), f.GetService(), f.GetMethodIndex(), r, debug.Stack())
			answer, status, text = nil, StatusRPCFailure, fmt.Sprintf("internal error serving method %d of %s", f.GetMethodIndex(), f.GetService())
		}
	}()
	return h.Call(ctx, f.GetMethodIndex(), f.GetPayload(), oneWay)
}

func (s *Server) reject(c *conn, f *pb.RpcFrame, text string) {
	log.Printf("wire: %s from %s (call %d)", text, c.peer, f.GetCallId())
	if f.GetKind() != pb.RpcFrame_REQUEST {
		return
	}
	c.send(&pb.RpcFrame{CallId: proto.Uint64(f.GetCallId()), Kind: pb.RpcFrame_RESPONSE.Enum(),
		Status: proto.Int32(StatusRPCBadRequest), ErrorText: proto.String(text)})
}
