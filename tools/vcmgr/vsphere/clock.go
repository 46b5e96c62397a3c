package vsphere

import (
	"context"
	"time"
)

// Clock tells the time and runs functions later. Tests use a fake one that moves only when told.
type Clock interface {
	Now() time.Time
	AfterFunc(d time.Duration, f func()) Timer
}

// Timer is a function scheduled by a Clock.
type Timer interface {
	// Stop cancels the function; false when it already ran or was stopped.
	Stop() bool
}

// RealClock is the system's clock.
var RealClock Clock = realClock{}

type realClock struct{}

func (realClock) Now() time.Time                            { return time.Now() }
func (realClock) AfterFunc(d time.Duration, f func()) Timer { return time.AfterFunc(d, f) }

// CleanupTimeout bounds the calls that release what a caller made or held (views, collectors,
// a session's logout): they run even when the caller's own deadline has passed.
const CleanupTimeout = 10 * time.Second

// Cleanup returns a context for such a call: independent of the caller's, ending after
// CleanupTimeout.
func Cleanup() (context.Context, context.CancelFunc) {
	return context.WithTimeout(context.Background(), CleanupTimeout)
}

// Backoff waits d, or less when ctx ends first; it reports whether ctx is still live.
func Backoff(ctx context.Context, d time.Duration) bool {
	t := time.NewTimer(d)
	defer t.Stop()
	select {
	case <-ctx.Done():
		return false
	case <-t.C:
		return true
	}
}
