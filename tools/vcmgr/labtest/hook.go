package labtest

import (
	"context"
	"fmt"
	"math"
	"net"
	"net/url"
	"reflect"
	"strings"
	"sync"
	"syscall"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Hook sits in front of a client's transport: it counts the calls by vSphere method, and makes
// armed calls misbehave as vCenter or the network would. Each armed action applies to the next
// call(s) of its method after it was armed.
type Hook struct {
	next  soap.RoundTripper
	mu    sync.Mutex
	armed []*action
	calls map[string]int
	watch func(method string, req soap.HasFault)
}

type action struct {
	method string
	n      int                   // calls left
	fire   func()                // run before the call
	lose   bool                  // the call is served but its answer dropped
	err    error                 // the call fails with err without reaching the simulator
	task   types.BaseMethodFault // the call answers a task of the simulator that failed with this
	stall  bool                  // the call waits until its context ends
	// rewrite changes an answer; it is used up by the first answer it changed (true).
	rewrite func(res soap.HasFault) bool
}

// ErrAnswerLost is what a call whose answer the hook dropped returns, as a connection that broke
// after the server had answered would.
var ErrAnswerLost = &url.Error{Op: "Post", URL: "/sdk", Err: fmt.Errorf("reading the answer: %w",
	&net.OpError{Op: "read", Net: "tcp", Err: syscall.ECONNRESET})}

// ErrConnReset is what a call whose connection was reset before the server saw it returns.
var ErrConnReset = &url.Error{Op: "Post", URL: "/sdk", Err: &net.OpError{Op: "write", Net: "tcp", Err: syscall.ECONNRESET}}

// Fault is the error of a call that vCenter answered with a SOAP fault carrying f.
func Fault(f types.BaseMethodFault) error {
	sf := &soap.Fault{Code: "ServerFaultCode", String: "refused: " + strings.TrimPrefix(fmt.Sprintf("%T", f), "*types.")}
	sf.Detail.Fault = f
	return soap.WrapSoapFault(sf)
}

// Install puts a hook in front of c's transport.
func Install(c *vim25.Client) *Hook {
	h := &Hook{next: c.RoundTripper, calls: map[string]int{}}
	c.RoundTripper = h
	return h
}

func (h *Hook) arm(a *action) {
	h.mu.Lock()
	defer h.mu.Unlock()
	h.armed = append(h.armed, a)
}

// Arm makes the hook run fire before the next call of method (e.g. "RetrievePropertiesEx").
func (h *Hook) Arm(method string, fire func()) { h.arm(&action{method: method, n: 1, fire: fire}) }

// ArmLosingAnswer is Arm, and the call is then served by the server but its answer is dropped:
// the client sees ErrAnswerLost.
func (h *Hook) ArmLosingAnswer(method string, fire func()) {
	h.arm(&action{method: method, n: 1, fire: fire, lose: true})
}

// Fail makes the next n calls of method fail with err; they do not reach the simulator.
func (h *Hook) Fail(method string, n int, err error) { h.arm(&action{method: method, n: n, err: err}) }

// FailTask makes the next call of method, a task method ("PowerOnVM_Task"), answer a task that
// the simulator made and failed with fault, as vCenter answers a refused operation; the
// operation itself is not run.
func (h *Hook) FailTask(method string, fault types.BaseMethodFault) {
	h.arm(&action{method: method, n: 1, task: fault})
}

// Stall makes every call of method wait until its context ends, as with a vCenter that does not
// answer; it then fails as the HTTP client fails a call whose context ended.
func (h *Hook) Stall(method string) { h.arm(&action{method: method, n: math.MaxInt32, stall: true}) }

// RewriteAnswer changes the answers of method with f (after they arrived, whenever their call
// was made) until f reports that it changed one.
func (h *Hook) RewriteAnswer(method string, f func(res soap.HasFault) bool) {
	h.arm(&action{method: method, n: math.MaxInt32, rewrite: f})
}

// Watch calls f with every call that passes the hook (nil stops).
func (h *Hook) Watch(f func(method string, req soap.HasFault)) {
	h.mu.Lock()
	defer h.mu.Unlock()
	h.watch = f
}

// Calls returns the number of calls of method that reached the hook.
func (h *Hook) Calls(method string) int {
	h.mu.Lock()
	defer h.mu.Unlock()
	return h.calls[method]
}

// MethodName is the vSphere method of a request body.
func MethodName(req soap.HasFault) string {
	return strings.TrimSuffix(strings.TrimPrefix(fmt.Sprintf("%T", req), "*methods."), "Body")
}

// RoundTrip implements soap.RoundTripper.
func (h *Hook) RoundTrip(ctx context.Context, req, res soap.HasFault) error {
	name := MethodName(req)
	h.mu.Lock()
	h.calls[name]++
	watch := h.watch
	var a *action
	for i, x := range h.armed {
		if x.method == name && x.rewrite == nil {
			a = x
			if x.n--; x.n <= 0 {
				h.armed = append(h.armed[:i], h.armed[i+1:]...)
			}
			break
		}
	}
	h.mu.Unlock()
	if watch != nil {
		watch(name, req)
	}
	if a == nil {
		err := h.next.RoundTrip(ctx, req, res)
		if err == nil {
			h.rewrite(name, res)
		}
		return err
	}
	if a.fire != nil {
		a.fire()
	}
	switch {
	case a.stall:
		<-ctx.Done()
		return &url.Error{Op: "Post", URL: "/sdk", Err: ctx.Err()}
	case a.err != nil:
		return a.err
	case a.task != nil:
		return failedTask(req, res, a.task)
	}
	err := h.next.RoundTrip(ctx, req, res)
	if a.lose && err == nil {
		return ErrAnswerLost
	}
	return err
}

// rewrite applies the first armed rewrite of method that changes res, and disarms it.
func (h *Hook) rewrite(method string, res soap.HasFault) {
	h.mu.Lock()
	defer h.mu.Unlock()
	for i, x := range h.armed {
		if x.method == method && x.rewrite != nil && x.rewrite(res) {
			h.armed = append(h.armed[:i], h.armed[i+1:]...)
			return
		}
	}
}

// failedTask answers a task method's call with a task of the simulator that failed with fault.
func failedTask(req, res soap.HasFault, fault types.BaseMethodFault) error {
	this := reflect.ValueOf(req).Elem().FieldByName("Req").Elem().FieldByName("This").Interface().(types.ManagedObjectReference)
	name := strings.TrimSuffix(MethodName(req), "_Task")
	t := simulator.CreateTask(this, name, func(*simulator.Task) (types.AnyType, types.BaseMethodFault) { return nil, fault })
	ref := t.Run()
	out := reflect.ValueOf(res).Elem().FieldByName("Res")
	out.Set(reflect.New(out.Type().Elem()))
	out.Elem().FieldByName("Returnval").Set(reflect.ValueOf(ref))
	return nil
}
