package notify_test

import (
	"bufio"
	"bytes"
	"context"
	"errors"
	"fmt"
	"log"
	"net"
	"os"
	"strings"
	"testing"
	"time"

	"google.golang.org/protobuf/proto"

	"kyv/pb"
	"kyv/vcmgr/notify"
	"kyv/vcmgr/wire"
)

// connector stands in for the connector's notification port.
type connector struct {
	t     *testing.T
	l     net.Listener
	conns chan net.Conn
}

func listen(t *testing.T) *connector {
	t.Helper()
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	c := &connector{t: t, l: l, conns: make(chan net.Conn, 4)}
	go func() {
		for {
			nc, err := l.Accept()
			if err != nil {
				return
			}
			c.conns <- nc
		}
	}()
	t.Cleanup(func() { l.Close() })
	return c
}

// link is one connection of the notifier, seen from the connector.
type link struct {
	t *testing.T
	c net.Conn
	r *bufio.Reader
}

func (c *connector) accept() *link {
	nc := <-c.conns
	c.t.Cleanup(func() { nc.Close() })
	return &link{t: c.t, c: nc, r: bufio.NewReader(nc)}
}

// read reads a call and returns it with the status string of its VIVcenterStatus payload.
func (l *link) read() (*pb.RpcFrame, string) {
	l.t.Helper()
	f, err := wire.ReadFrame(l.r)
	if err != nil {
		l.t.Fatalf("reading a notification: %v", err)
	}
	var msg pb.VIVcenterStatus
	if err := proto.Unmarshal(f.GetPayload(), &msg); err != nil {
		l.t.Fatal(err)
	}
	return f, msg.GetStatusString()
}

func (l *link) answer(f *pb.RpcFrame) {
	l.t.Helper()
	if err := wire.WriteFrame(l.c, &pb.RpcFrame{CallId: proto.Uint64(f.GetCallId()), Kind: pb.RpcFrame_RESPONSE.Enum()}); err != nil {
		l.t.Fatal(err)
	}
}

func note(text string) proto.Message {
	return &pb.VIVcenterStatus{StatusString: proto.String(text)}
}

func start(t *testing.T, n *notify.Notifier) {
	ctx, cancel := context.WithCancel(context.Background())
	done := make(chan struct{})
	go func() {
		defer close(done)
		n.Run(ctx)
	}()
	t.Cleanup(func() {
		cancel()
		<-done
	})
}

func enqueue(t *testing.T, n *notify.Notifier, stream string, texts ...string) {
	t.Helper()
	for _, s := range texts {
		if err := n.Enqueue(stream, notify.MethodConnStatus, note(s)); err != nil {
			t.Fatal(err)
		}
	}
}

// Notifications go out in the order they were queued, with no more calls awaiting their answer
// than the window.
func TestNotificationsGoOutInOrderWithinTheWindow(t *testing.T) {
	c := listen(t)
	n := notify.New(notify.Options{Addr: c.l.Addr().String(), Window: 4, Retry: time.Millisecond})
	var want []string
	for i := 0; i < 10; i++ {
		want = append(want, fmt.Sprint("n", i))
	}
	enqueue(t, n, "s", want...)
	start(t, n)
	l := c.accept()
	var got []string
	var unanswered []*pb.RpcFrame
	for len(got) < 4 {
		f, s := l.read()
		got, unanswered = append(got, s), append(unanswered, f)
	}
	if sent := n.Stats().Sent; sent != 4 {
		t.Errorf("%d calls made with 4 unanswered, want the window's 4", sent)
	}
	for len(got) < len(want) {
		l.answer(unanswered[0])
		unanswered = unanswered[1:]
		f, s := l.read()
		got, unanswered = append(got, s), append(unanswered, f)
	}
	if strings.Join(got, ",") != strings.Join(want, ",") {
		t.Errorf("sent %v, want %v", got, want)
	}
}

// Calls lost with the link are sent again in their place over the next link; answered ones are
// not.
func TestCallsLostWithTheLinkAreSentAgainInOrder(t *testing.T) {
	c := listen(t)
	n := notify.New(notify.Options{Addr: c.l.Addr().String(), Window: 4, Retry: time.Millisecond})
	enqueue(t, n, "s", "p0", "p1", "p2", "p3", "p4", "p5")
	start(t, n)
	first := c.accept()
	var frames []*pb.RpcFrame
	for i := 0; i < 4; i++ {
		f, _ := first.read()
		frames = append(frames, f)
	}
	first.answer(frames[0])
	first.answer(frames[1])
	// p4 and p5 go out only once those answers were taken.
	for _, want := range []string{"p4", "p5"} {
		if _, s := first.read(); s != want {
			t.Fatalf("got %s, want %s", s, want)
		}
	}
	enqueue(t, n, "s", "p6") // waits for room in the window
	first.c.Close()

	second := c.accept()
	var got []string
	for len(got) < 5 {
		f, s := second.read()
		second.answer(f)
		got = append(got, s)
	}
	if strings.Join(got, ",") != "p2,p3,p4,p5,p6" {
		t.Errorf("over the new link: %v, want p2..p6", got)
	}
}

// What a dropped stream has queued is not sent, nor its calls in flight again after a lost link.
func TestADroppedStreamIsNotSent(t *testing.T) {
	c := listen(t)
	n := notify.New(notify.Options{Addr: c.l.Addr().String(), Window: 8, Retry: time.Millisecond})
	enqueue(t, n, "a", "a1")
	enqueue(t, n, "b", "b1")
	enqueue(t, n, "a", "a2")
	enqueue(t, n, "b", "b2")
	n.Drop("a")
	start(t, n)
	l := c.accept()
	for _, want := range []string{"b1", "b2"} {
		if _, s := l.read(); s != want {
			t.Errorf("got %s, want %s", s, want)
		}
	}
	enqueue(t, n, "c", "c1")
	if _, s := l.read(); s != "c1" {
		t.Fatalf("got %s, want c1", s)
	}
	n.Drop("c")
	l.c.Close()
	l = c.accept()
	enqueue(t, n, "d", "d1")
	var got []string
	for len(got) < 3 {
		_, s := l.read()
		got = append(got, s)
	}
	if strings.Join(got, ",") != "b1,b2,d1" {
		t.Errorf("over the new link: %v, want the unanswered b1, b2 and then d1", got)
	}
}

// The queue holds at most MaxQueuedBytes of notifications not yet sent: more are refused,
// counted, and logged the first time and once in a thousand. Sending, or dropping a stream,
// makes room.
func TestTheQueueIsBounded(t *testing.T) {
	c := listen(t)
	const bound = 1000
	n := notify.New(notify.Options{Addr: c.l.Addr().String(), Window: 100, Retry: time.Millisecond, MaxQueuedBytes: bound})
	text := strings.Repeat("x", 100)
	size := proto.Size(note(text))
	var logged bytes.Buffer
	log.SetOutput(&logged)
	defer log.SetOutput(os.Stderr)
	accepted := 0
	for i := 0; i < 1001+bound/size; i++ {
		if err := n.Enqueue("status:c1", notify.MethodConnStatus, note(text)); err == nil {
			accepted++
		} else if !errors.Is(err, notify.ErrQueueFull) {
			t.Fatal(err)
		}
	}
	log.SetOutput(os.Stderr)
	if accepted != bound/size || n.QueuedBytes() != accepted*size || n.Stats().Refused != 1001 {
		t.Errorf("%d accepted (%d bytes), %d refused; want %d accepted of %d bytes each, 1001 refused",
			accepted, n.QueuedBytes(), n.Stats().Refused, bound/size, size)
	}
	lines := strings.Split(strings.TrimSpace(logged.String()), "\n")
	first := fmt.Sprintf("notifier: queue full (%d bytes waiting for %s); notification for status:c1 refused (1 so far)",
		accepted*size, c.l.Addr())
	if len(lines) != 2 || !strings.HasSuffix(lines[0], first) || !strings.HasSuffix(lines[1], "refused (1001 so far)") {
		t.Errorf("logged %d lines, first %q; want 2: the first refusal (%q) and the 1001st", len(lines), lines[0], first)
	}

	n.Drop("status:c1")
	if n.QueuedBytes() != 0 {
		t.Errorf("%d bytes queued after the drop", n.QueuedBytes())
	}
	enqueue(t, n, "s", make([]string, bound/size)...)
	start(t, n)
	l := c.accept()
	for i := 0; i < bound/size; i++ {
		l.read()
	}
	if n.QueuedBytes() != 0 {
		t.Errorf("%d bytes still counted once sent", n.QueuedBytes())
	}
	enqueue(t, n, "s", "room again")
}
