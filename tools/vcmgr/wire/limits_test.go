package wire_test

import (
	"bytes"
	"context"
	"encoding/binary"
	"errors"
	"io"
	"log"
	"net"
	"os"
	"runtime"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"testing"
	"time"

	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/wire"
)

// counting answers every call with its payload and counts the calls.
type counting struct{ served int64 }

func (h *counting) Service() string     { return "TestService" }
func (h *counting) Serial(m int32) bool { return false }
func (h *counting) Call(_ context.Context, _ int32, payload []byte, _ bool) ([]byte, int32, string) {
	atomic.AddInt64(&h.served, 1)
	return payload, 0, ""
}

// eventually polls cond until it holds; the test fails when it does not within a while.
func eventually(t *testing.T, what string, cond func() bool) {
	t.Helper()
	for end := time.Now().Add(20 * time.Second); !cond(); time.Sleep(5 * time.Millisecond) {
		if time.Now().After(end) {
			t.Fatalf("never: %s", what)
		}
	}
}

// inUse is the memory that live objects and goroutine stacks take, after a collection.
func inUse() int64 {
	runtime.GC()
	var m runtime.MemStats
	runtime.ReadMemStats(&m)
	return int64(m.HeapAlloc + m.StackInuse)
}

// captureLog sends the log to a buffer until the test ends.
func captureLog(t *testing.T) *syncBuffer {
	b := &syncBuffer{}
	log.SetOutput(b)
	t.Cleanup(func() { log.SetOutput(os.Stderr) })
	return b
}

type syncBuffer struct {
	mu sync.Mutex
	b  bytes.Buffer
}

func (b *syncBuffer) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.b.Write(p)
}

func (b *syncBuffer) String() string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.b.String()
}

func prefix(n int) []byte {
	b := make([]byte, 4)
	binary.BigEndian.PutUint32(b, uint32(n))
	return b
}

// A body is read into a buffer that doubles as its bytes arrive, never past the announced
// length: a length prefix alone costs one small buffer.
func TestFrameBodiesGrowAsTheyArrive(t *testing.T) {
	frame := &pb.RpcFrame{CallId: proto.Uint64(1), Payload: bytes.Repeat([]byte("x"), 300<<10)}
	body, err := proto.Marshal(frame)
	if err != nil {
		t.Fatal(err)
	}
	for _, tc := range []struct {
		name   string
		stream []byte
		max    int
		grows  []int // capacities asked for
		err    error
	}{
		{"a whole frame", append(prefix(len(body)), body...), 1 << 20,
			[]int{16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10, len(body)}, nil},
		{"a prefix of the largest frame alone", prefix(1 << 20), 1 << 20, []int{16 << 10}, io.ErrUnexpectedEOF},
		{"a prefix over the limit", prefix(1<<20 + 1), 1 << 20, nil, wire.ErrFrameTooLarge},
	} {
		t.Run(tc.name, func(t *testing.T) {
			var grows []int
			f, _, err := wire.ReadFrameLimited(bytes.NewReader(tc.stream), tc.max, func(c int) error {
				grows = append(grows, c)
				return nil
			})
			if !errors.Is(err, tc.err) || (err == nil && !proto.Equal(f, frame)) {
				t.Errorf("read: %v, want %v", err, tc.err)
			}
			if len(grows) != len(tc.grows) || (len(grows) > 0 && grows[len(grows)-1] != tc.grows[len(tc.grows)-1]) {
				t.Errorf("buffer grown to %v, want %v", grows, tc.grows)
			}
		})
	}
	refused := errors.New("refused")
	if _, _, err := wire.ReadFrameLimited(bytes.NewReader(append(prefix(len(body)), body...)), 1<<20,
		func(c int) error {
			if c > 64<<10 {
				return refused
			}
			return nil
		}); !errors.Is(err, refused) {
		t.Errorf("a refused growth: %v", err)
	}
}

// Forty connections that send a length prefix of the largest frame and nothing more hold a
// small buffer each, not the frame; four that send all of a frame but its last byte hold their
// frames, within the budget of all connections: past it the largest are closed, the log names
// their peers, and the server still serves.
func TestPartFramesHoldWhatArrived(t *testing.T) {
	logged := captureLog(t)
	const maxFrame = 16 << 20
	srv, addr := serveWith(t, &counting{}, nil, wire.Limits{MaxRequestBytes: maxFrame, BufferBytes: 40 << 20})
	before := inUse()
	var conns []net.Conn
	for i := 0; i < 40; i++ {
		c, err := net.Dial("tcp", addr)
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		if _, err := c.Write(prefix(maxFrame)); err != nil {
			t.Fatal(err)
		}
		conns = append(conns, c)
	}
	eventually(t, "40 prefixes read", func() bool {
		st := srv.Stats()
		return st.Conns == 40 && st.Buffered >= 40*16<<10
	})
	if grown := inUse() - before; grown > 16<<20 {
		t.Errorf("40 length prefixes take %d MiB", grown>>20)
	}
	for _, c := range conns {
		c.Close()
	}
	eventually(t, "the prefixes' connections closed", func() bool { return srv.Stats().Conns == 0 })

	// Four frames of 12 MiB but their last byte: 48 MiB, over the budget of 40.
	var filled []net.Conn
	for i := 0; i < 4; i++ {
		c, err := net.Dial("tcp", addr)
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		filled = append(filled, c)
		go func() {
			_, _ = c.Write(append(prefix(12<<20), make([]byte, 12<<20-1)...))
		}()
	}
	eventually(t, "a connection shed", func() bool { return srv.Stats().Shed > 0 })
	if st := srv.Stats(); st.Buffered > 40<<20 {
		t.Errorf("%d MiB buffered, over the budget of 40", st.Buffered>>20)
	}
	if !strings.Contains(logged.String(), "budget") || !strings.Contains(logged.String(), "127.0.0.1:") {
		t.Errorf("no log line names the connection closed for the budget:\n%s", logged)
	}

	// A frame over the limit is refused at its prefix, with the peer named.
	c := dial(t, addr)
	if _, err := c.c.Write(prefix(maxFrame + 1)); err != nil {
		t.Fatal(err)
	}
	if _, err := wire.ReadFrame(c.r); err != io.EOF {
		t.Errorf("after a prefix over the limit: %v, want the connection closed", err)
	}
	if line := c.c.LocalAddr().String(); !strings.Contains(logged.String(), line) {
		t.Errorf("the refusal does not name %s:\n%s", line, logged)
	}
	for _, f := range filled {
		f.Close()
	}
	if a := dial(t, addr).call(1, echo, "still serving"); string(a.GetPayload()) != "still serving" {
		t.Errorf("answer %v", a)
	}
}

// Connections over the limit are closed at once, with a log line; once one closes, a new one is
// served.
func TestConnectionsOverTheLimitAreClosed(t *testing.T) {
	logged := captureLog(t)
	srv, addr := serveWith(t, &counting{}, nil, wire.Limits{MaxConns: 3})
	var open []*client
	for i := 0; i < 3; i++ {
		c := dial(t, addr)
		c.call(1, echo, "x") // accepted and served
		open = append(open, c)
	}
	over := dial(t, addr)
	_ = over.c.SetReadDeadline(time.Now().Add(10 * time.Second))
	if _, err := wire.ReadFrame(over.r); err != io.EOF && !errors.Is(err, syscall.ECONNRESET) {
		t.Errorf("a connection over the limit: %v, want it closed", err)
	}
	if st := srv.Stats(); st.Conns != 3 || st.Refused != 1 {
		t.Errorf("%d open, %d refused; want 3 and 1", st.Conns, st.Refused)
	}
	if !strings.Contains(logged.String(), over.c.LocalAddr().String()) {
		t.Errorf("the refusal does not name its peer:\n%s", logged)
	}
	open[0].c.Close()
	eventually(t, "a closed connection forgotten", func() bool { return srv.Stats().Conns == 2 })
	if a := dial(t, addr).call(2, echo, "again"); string(a.GetPayload()) != "again" {
		t.Errorf("answer %v", a)
	}
}

// A peer that sends requests and does not read the answers stops being read once its calls
// under way or its unsent answers pass their limit: the calls served, the answers held and the
// memory stay bounded. When it reads, it is served again, every call answered once.
func TestAPeerThatDoesNotReadIsNotRead(t *testing.T) {
	const requests = 20000
	payload := strings.Repeat("p", 2<<10)
	for _, tc := range []struct {
		name string
		lim  wire.Limits
	}{
		{"calls under way", wire.Limits{MaxConnCalls: 16}},
		{"unsent answers", wire.Limits{MaxConnCalls: requests, MaxUnsentBytes: 256 << 10}},
	} {
		t.Run(tc.name, func(t *testing.T) {
			h := &counting{}
			srv, addr := serveWith(t, h, nil, tc.lim)
			c := dial(t, addr)
			before := inUse()
			wrote := make(chan error, 1)
			go func() {
				for i := 0; i < requests; i++ {
					f := &pb.RpcFrame{CallId: proto.Uint64(uint64(i)), Kind: pb.RpcFrame_REQUEST.Enum(),
						Service: proto.String("TestService"), MethodIndex: proto.Int32(echo), Payload: []byte(payload)}
					if err := wire.WriteFrame(c.c, f); err != nil {
						wrote <- err
						return
					}
				}
				wrote <- nil
			}()
			// The server stops reading: the calls it served stop growing, well short of all.
			last := int64(-1)
			eventually(t, "the calls served settle", func() bool {
				n := atomic.LoadInt64(&h.served)
				settled := n == last
				last = n
				time.Sleep(50 * time.Millisecond)
				return settled
			})
			if n := atomic.LoadInt64(&h.served); n > requests/2 {
				t.Errorf("%d of %d requests served while no answer was read", n, requests)
			}
			st := srv.Stats()
			if (tc.lim.MaxConnCalls < requests && st.Calls > tc.lim.MaxConnCalls) ||
				(tc.lim.MaxUnsentBytes > 0 && st.Unsent > tc.lim.MaxUnsentBytes+int64(st.Calls*(len(payload)+64))) {
				t.Errorf("%d calls under way, %d bytes unsent; limits %+v", st.Calls, st.Unsent, tc.lim)
			}
			if grown := inUse() - before; grown > 24<<20 {
				t.Errorf("unread answers take %d MiB", grown>>20)
			}
			seen := make([]bool, requests)
			c.t = t
			for i := 0; i < requests; i++ {
				a := c.answer()
				if id := a.GetCallId(); id >= requests || seen[id] || string(a.GetPayload()) != payload {
					t.Fatalf("answer %d: call %d, %d bytes", i, id, len(a.GetPayload()))
				}
				seen[a.GetCallId()] = true
			}
			if err := <-wrote; err != nil {
				t.Fatal(err)
			}
		})
	}
}

// Peers that fill the budget with frames they never finish cannot get a large answer's
// connection closed: they are closed for it, however little each holds.
func TestALargeAnswerIsNotCutOffByPartFrames(t *testing.T) {
	srv, addr := serveWith(t, &counting{}, nil, wire.Limits{MaxRequestBytes: 8 << 20, BufferBytes: 40 << 20})
	for i := 0; i < 8; i++ {
		c, err := net.Dial("tcp", addr)
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		go func() { _, _ = c.Write(append(prefix(4<<20), make([]byte, 4<<20-1)...)) }()
	}
	eventually(t, "the part frames read", func() bool { return srv.Stats().Buffered >= 32<<20 })
	big := strings.Repeat("a", 6<<20)
	c := dial(t, addr)
	if a := c.call(1, echo, big); string(a.GetPayload()) != big {
		t.Fatalf("answer of %d bytes, want %d", len(a.GetPayload()), len(big))
	}
	if st := srv.Stats(); st.Shed == 0 || st.Buffered > 40<<20 {
		t.Errorf("%d connections shed, %d bytes held; want part frames shed within 40 MiB", st.Shed, st.Buffered)
	}
}
