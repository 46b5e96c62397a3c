package wire

import (
	"log"
	"sync"
	"time"
)

// summaryEvery is how often a repeated refusal is summed up in the log after its first line.
const summaryEvery = 10 * time.Second

// rateLog logs the first of a kind of event at once and the others summed up at most every
// summaryEvery, so that a flood of refusals does not flood the log. Safe for concurrent use.
type rateLog struct {
	mu      sync.Mutex
	last    time.Time
	skipped int
}

// printf logs the line, or counts it when a line was logged less than summaryEvery ago; the
// line that follows a quiet spell tells how many were not logged.
func (r *rateLog) printf(format string, args ...interface{}) {
	t := time.Now()
	r.mu.Lock()
	if !r.last.IsZero() && t.Sub(r.last) < summaryEvery {
		r.skipped++
		r.mu.Unlock()
		return
	}
	skipped := r.skipped
	r.last, r.skipped = t, 0
	r.mu.Unlock()
	if skipped > 0 {
		format += " (and %d more like it not logged)"
		args = append(args, skipped)
	}
	log.Printf(format, args...)
}
