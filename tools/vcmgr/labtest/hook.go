package labtest

import (
	"context"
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
}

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
	h.method, h.fire = method, fire
}

// RoundTrip implements soap.RoundTripper.
func (h *Hook) RoundTrip(ctx context.Context, req, res soap.HasFault) error {
	name := strings.TrimSuffix(strings.TrimPrefix(fmt.Sprintf("%T", req), "*methods."), "Body")
	h.mu.Lock()
	var fire func()
	if h.fire != nil && name == h.method {
		fire, h.fire = h.fire, nil
	}
	h.mu.Unlock()
	if fire != nil {
		fire()
	}
	return h.next.RoundTrip(ctx, req, res)
}
