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

// Server accepts connections on a listener and serves each frame of each connection with the
// handler of the frame's service. Frames of another kind or service are answered with an error
// (requests) or logged (one-way); an unreadable stream closes its connection; a handler that
// panics is answered with an error.
type Server struct {
	handlers map[string]Handler
	watcher  ConnWatcher
	wg       sync.WaitGroup
	mu       sync.Mutex
	conns    map[net.Conn]struct{}
	closed   bool
}

// NewServer serves the given handlers, each under its service's full name.
func NewServer(handlers ...Handler) *Server {
	s := &Server{handlers: make(map[string]Handler), conns: make(map[net.Conn]struct{})}
	for _, h := range handlers {
		s.handlers[h.Service()] = h
	}
	return s
}

// Watch makes w hear of connections opening and closing; call before Serve.
func (s *Server) Watch(w ConnWatcher) { s.watcher = w }

// Serve accepts connections until the listener is closed or ctx ends; it then closes every
// connection and waits for their calls to finish.
func (s *Server) Serve(ctx context.Context, l net.Listener) error {
	go func() {
		<-ctx.Done()
		l.Close()
	}()
	for {
		c, err := l.Accept()
		if err != nil {
			s.shutdown()
			if ctx.Err() != nil || errors.Is(err, net.ErrClosed) {
				return nil
			}
			return err
		}
		s.mu.Lock()
		if s.closed {
			s.mu.Unlock()
			c.Close()
			continue
		}
		s.conns[c] = struct{}{}
		s.mu.Unlock()
		s.wg.Add(1)
		go s.serveConn(ctx, c)
	}
}

func (s *Server) shutdown() {
	s.mu.Lock()
	s.closed = true
	for c := range s.conns {
		c.Close()
	}
	s.mu.Unlock()
	s.wg.Wait()
}

type conn struct {
	c  net.Conn
	mu sync.Mutex // serialises writes
}

func (c *conn) send(f *pb.RpcFrame) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if err := WriteFrame(c.c, f); err != nil {
		log.Printf("wire: answer to call %d not sent: %v", f.GetCallId(), err)
	}
}

func (s *Server) serveConn(ctx context.Context, nc net.Conn) {
	defer s.wg.Done()
	addr := nc.RemoteAddr().String()
	if host, _, err := net.SplitHostPort(addr); err == nil {
		addr = host
	}
	if s.watcher != nil {
		s.watcher.ConnOpened(addr)
	}
	defer func() {
		s.mu.Lock()
		delete(s.conns, nc)
		s.mu.Unlock()
		nc.Close()
		if s.watcher != nil {
			s.watcher.ConnClosed(addr)
		}
	}()
	ctx = context.WithValue(ctx, peerKey{}, addr)
	c := &conn{c: nc}
	r := bufio.NewReaderSize(nc, 64<<10)
	var calls sync.WaitGroup
	defer calls.Wait()
	for {
		f, err := ReadFrame(r)
		if err != nil {
			if err != io.EOF && !errors.Is(err, net.ErrClosed) {
				log.Printf("wire: connection from %s closed: %v", nc.RemoteAddr(), err)
			}
			return
		}
		kind := f.GetKind()
		if kind != pb.RpcFrame_REQUEST && kind != pb.RpcFrame_ONE_WAY {
			log.Printf("wire: frame of kind %v is not a request; connection closed", kind)
			return
		}
		h, ok := s.handlers[f.GetService()]
		if !ok {
			s.reject(c, f, "unknown service '"+f.GetService()+"'")
			continue
		}
		run := func() { s.dispatch(ctx, c, h, f) }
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
	log.Printf("wire: %s (call %d)", text, f.GetCallId())
	if f.GetKind() != pb.RpcFrame_REQUEST {
		return
	}
	c.send(&pb.RpcFrame{CallId: proto.Uint64(f.GetCallId()), Kind: pb.RpcFrame_RESPONSE.Enum(),
		Status: proto.Int32(StatusRPCBadRequest), ErrorText: proto.String(text)})
}
