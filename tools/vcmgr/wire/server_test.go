package wire_test

import (
	"bufio"
	"bytes"
	"context"
	"encoding/binary"
	"errors"
	"io"
	"net"
	"runtime"
	"strings"
	"sync"
	"sync/atomic"
	"testing"

	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/wire"
)

// Methods of the test service.
const (
	echoSerial  = 0  // answers its payload, in arrival order
	panicSerial = 1  // panics, in arrival order
	peer        = 2  // answers the peer's address
	exclusive   = 3  // in arrival order; notes whether another such call ran at the same time
	echo        = 10 // answers its payload, concurrently
	panicky     = 11 // panics, concurrently
)

type handler struct {
	running, overlaps int32
	mu                sync.Mutex
	order             []string
}

func (h *handler) Service() string     { return "TestService" }
func (h *handler) Serial(m int32) bool { return m < 10 }
func (h *handler) record(payload []byte) {
	h.mu.Lock()
	h.order = append(h.order, string(payload))
	h.mu.Unlock()
}

func (h *handler) Call(ctx context.Context, m int32, payload []byte, oneWay bool) ([]byte, int32, string) {
	switch m {
	case panicSerial, panicky:
		var missing map[string]int
		missing["x"]++ // a nil map: a fault of the handler
	case peer:
		return []byte(wire.Peer(ctx)), 0, ""
	case exclusive:
		if atomic.AddInt32(&h.running, 1) > 1 {
			atomic.AddInt32(&h.overlaps, 1)
		}
		for i := 0; i < 20; i++ {
			runtime.Gosched()
		}
		h.record(payload)
		atomic.AddInt32(&h.running, -1)
	}
	return payload, 0, ""
}

type watcher struct {
	opened, closed chan string
}

func (w *watcher) ConnOpened(addr string) { w.opened <- addr }
func (w *watcher) ConnClosed(addr string) { w.closed <- addr }

// serve starts a server of h on an ephemeral port until the test ends.
func serve(t *testing.T, h wire.Handler, w wire.ConnWatcher) string {
	t.Helper()
	_, addr := serveWith(t, h, w, wire.Limits{})
	return addr
}

// serveWith is serve within the given limits; it returns the server too.
func serveWith(t *testing.T, h wire.Handler, w wire.ConnWatcher, lim wire.Limits) (*wire.Server, string) {
	t.Helper()
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	srv := wire.NewServer(h)
	srv.SetLimits(lim)
	if w != nil {
		srv.Watch(w)
	}
	ctx, cancel := context.WithCancel(context.Background())
	done := make(chan struct{})
	go func() {
		defer close(done)
		_ = srv.Serve(ctx, l)
	}()
	t.Cleanup(func() {
		cancel()
		<-done
	})
	return srv, l.Addr().String()
}

type client struct {
	t *testing.T
	c net.Conn
	r *bufio.Reader
}

func dial(t *testing.T, addr string) *client {
	t.Helper()
	c, err := net.Dial("tcp", addr)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { c.Close() })
	return &client{t: t, c: c, r: bufio.NewReader(c)}
}

func (c *client) send(id uint64, kind pb.RpcFrame_Kind, service string, method int32, payload string) {
	c.t.Helper()
	f := &pb.RpcFrame{CallId: proto.Uint64(id), Kind: kind.Enum(), Service: proto.String(service),
		MethodIndex: proto.Int32(method), Payload: []byte(payload)}
	if err := wire.WriteFrame(c.c, f); err != nil {
		c.t.Fatal(err)
	}
}

func (c *client) call(id uint64, method int32, payload string) *pb.RpcFrame {
	c.t.Helper()
	c.send(id, pb.RpcFrame_REQUEST, "TestService", method, payload)
	return c.answer()
}

func (c *client) answer() *pb.RpcFrame {
	c.t.Helper()
	f, err := wire.ReadFrame(c.r)
	if err != nil {
		c.t.Fatalf("reading an answer: %v", err)
	}
	return f
}

// Each call is answered with its id: a handler's answer, an error for an unknown service, and an
// error for a handler that panics, serial or not, after which the connection serves on. One-way
// calls are not answered.
func TestCallsAreAnsweredAndAPanicIsAnError(t *testing.T) {
	c := dial(t, serve(t, &handler{}, nil))
	for _, tc := range []struct {
		name    string
		service string
		method  int32
		status  int32
		text    string // in the error
	}{
		{"a serial call", "TestService", echoSerial, 0, ""},
		{"a concurrent call", "TestService", echo, 0, ""},
		{"a serial call that panics", "TestService", panicSerial, wire.StatusRPCFailure, "internal error"},
		{"a concurrent call that panics", "TestService", panicky, wire.StatusRPCFailure, "internal error"},
		{"an unknown service", "Nobody", echo, wire.StatusRPCBadRequest, "unknown service"},
		{"a call after the panics", "TestService", echoSerial, 0, ""},
	} {
		t.Run(tc.name, func(t *testing.T) {
			c.t = t
			c.send(7, pb.RpcFrame_REQUEST, tc.service, tc.method, "payload")
			a := c.answer()
			if a.GetCallId() != 7 || a.GetKind() != pb.RpcFrame_RESPONSE || a.GetStatus() != tc.status ||
				!strings.Contains(a.GetErrorText(), tc.text) || (tc.status == 0 && string(a.GetPayload()) != "payload") {
				t.Errorf("answer %v, want status %d saying %q", a, tc.status, tc.text)
			}
		})
	}
	c.t = t
	c.send(8, pb.RpcFrame_ONE_WAY, "TestService", echo, "one-way")
	c.send(9, pb.RpcFrame_ONE_WAY, "TestService", panicky, "one-way")
	if a := c.call(10, echoSerial, "after"); a.GetCallId() != 10 {
		t.Errorf("answer to call %d, want only the answer to call 10", a.GetCallId())
	}
}

// Serial calls of a connection run one at a time, in the order they arrived.
func TestSerialCallsKeepTheirOrder(t *testing.T) {
	h := &handler{}
	c := dial(t, serve(t, h, nil))
	var want []string
	for i := 0; i < 50; i++ {
		p := string(rune('A' + i))
		want = append(want, p)
		c.send(uint64(i), pb.RpcFrame_REQUEST, "TestService", exclusive, p)
	}
	for range want {
		c.answer()
	}
	h.mu.Lock()
	defer h.mu.Unlock()
	if strings.Join(h.order, "") != strings.Join(want, "") || h.overlaps != 0 {
		t.Errorf("ran %q with %d overlaps, want %q one at a time", strings.Join(h.order, ""), h.overlaps, strings.Join(want, ""))
	}
}

// Handlers learn the peer of their call's connection; the watcher hears of connections opening
// and closing by the peer's address.
func TestPeersAndConnectionsAreReported(t *testing.T) {
	w := &watcher{opened: make(chan string, 4), closed: make(chan string, 4)}
	c := dial(t, serve(t, &handler{}, w))
	if a := c.call(1, peer, ""); string(a.GetPayload()) != "127.0.0.1" {
		t.Errorf("peer %q, want 127.0.0.1", a.GetPayload())
	}
	if got := <-w.opened; got != "127.0.0.1" {
		t.Errorf("opened %q", got)
	}
	c.c.Close()
	if got := <-w.closed; got != "127.0.0.1" {
		t.Errorf("closed %q", got)
	}
}

// A stream that cannot be read (a length over the limit, a body that is not a frame) closes its
// connection; frames round-trip.
func TestFrames(t *testing.T) {
	var buf bytes.Buffer
	in := &pb.RpcFrame{CallId: proto.Uint64(3), Kind: pb.RpcFrame_REQUEST.Enum(), Service: proto.String("S"), Payload: []byte("x")}
	if err := wire.WriteFrame(&buf, in); err != nil {
		t.Fatal(err)
	}
	if out, err := wire.ReadFrame(&buf); err != nil || !proto.Equal(in, out) {
		t.Errorf("round trip: %v, %v", out, err)
	}
	oversized := make([]byte, 4)
	binary.BigEndian.PutUint32(oversized, wire.MaxFrameBytes+1)
	truncated := []byte{0, 0, 0, 10, 1, 2}
	garbage := []byte{0, 0, 0, 2, 0xff, 0xff}
	for _, tc := range []struct {
		name  string
		bytes []byte
		want  error
	}{
		{"over the limit", oversized, wire.ErrFrameTooLarge},
		{"truncated", truncated, io.ErrUnexpectedEOF},
		{"not a frame", garbage, nil},
	} {
		t.Run(tc.name, func(t *testing.T) {
			_, err := wire.ReadFrame(bytes.NewReader(tc.bytes))
			if err == nil || (tc.want != nil && !errors.Is(err, tc.want)) {
				t.Errorf("read: %v, want %v", err, tc.want)
			}
			c := dial(t, serve(t, &handler{}, nil))
			if _, err := c.c.Write(tc.bytes); err != nil {
				t.Fatal(err)
			}
			if tc.name == "truncated" {
				c.c.(*net.TCPConn).CloseWrite()
			}
			if _, err := wire.ReadFrame(c.r); err != io.EOF {
				t.Errorf("after the bad stream: %v, want the connection closed", err)
			}
		})
	}
}
