package labtest

import (
	"context"
	"errors"
	"fmt"
	"strings"
	"sync"

	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/soap"
)

// Hook runs fire once, just before the client's first call of the named vSphere method (e.g.
// "RetrievePropertiesEx") after Arm, and then passes the call on.
type Hook struct {
	next   soap.RoundTripper
	mu     sync.Mutex
	method string
	fire   func()
	lose   bool
}

// ErrAnswerLost is what a call whose answer the hook dropped returns, as a connection that broke
// after the server had answered would.
var ErrAnswerLost = errors.New("connection closed before the answer arrived")

// Install puts a hook in front of c's transport.
func Install(c *vim25.Client) *Hook {
	h := &Hook{next: c.RoundTripper}
	c.RoundTripper = h
	return h
}

// Arm makes the hook fire before the next call of method.
func (h *Hook) Arm(method string, fire func()) {
	h.mu.Lock()
	defer h.mu.Unlock()
	h.method, h.fire, h.lose = method, fire, false
}

// ArmLosingAnswer is Arm, and the call is then served by the server but its answer is dropped:
// the client sees ErrAnswerLost.
func (h *Hook) ArmLosingAnswer(method string, fire func()) {
	h.mu.Lock()
	defer h.mu.Unlock()
	h.method, h.fire, h.lose = method, fire, true
}

// RoundTrip implements soap.RoundTripper.
func (h *Hook) RoundTrip(ctx context.Context, req, res soap.HasFault) error {
	name := strings.TrimSuffix(strings.TrimPrefix(fmt.Sprintf("%T", req), "*methods."), "Body")
	h.mu.Lock()
	var fire func()
	lose := false
	if h.fire != nil && name == h.method {
		fire, h.fire, lose = h.fire, nil, h.lose
	}
	h.mu.Unlock()
	if fire != nil {
		fire()
	}
	err := h.next.RoundTrip(ctx, req, res)
	if lose && err == nil {
		return ErrAnswerLost
	}
	return err
}
