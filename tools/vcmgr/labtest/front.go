package labtest

import (
	"bytes"
	"io"
	"net/http"
	"net/http/httptest"
	"net/http/httputil"
	"net/url"
	"regexp"
	"sync"
	"testing"
)

// Front is an HTTP front of a plain-HTTP simulator: every client that uses its URL, including
// clients that a pool makes on its own, is counted by vSphere method and can be held.
type Front struct {
	URL   string // SDK URL of the front
	mu    sync.Mutex
	calls map[string]int
	holds map[string]*hold
}

type hold struct {
	arrived chan struct{}
	release chan struct{}
	once    sync.Once
}

var soapMethod = regexp.MustCompile(`<(?:\w+:)?Body[^>]*>\s*<(?:\w+:)?(\w+)`)

// Front starts a front of the simulator until the test ends.
func (s *Sim) Front(t *testing.T) *Front {
	t.Helper()
	target, err := url.Parse(s.URL)
	if err != nil {
		t.Fatal(err)
	}
	f := &Front{calls: map[string]int{}, holds: map[string]*hold{}}
	proxy := httputil.NewSingleHostReverseProxy(&url.URL{Scheme: target.Scheme, Host: target.Host})
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		body, _ := io.ReadAll(r.Body)
		r.Body = io.NopCloser(bytes.NewReader(body))
		method := ""
		if m := soapMethod.FindSubmatch(body); m != nil {
			method = string(m[1])
		}
		f.mu.Lock()
		f.calls[method]++
		h := f.holds[method]
		f.mu.Unlock()
		if h != nil {
			h.once.Do(func() { close(h.arrived) })
			select {
			case <-h.release:
			case <-r.Context().Done():
				return
			}
		}
		proxy.ServeHTTP(w, r)
	}))
	t.Cleanup(srv.Close)
	f.URL = srv.URL + target.Path
	return f
}

// Calls returns the number of calls of method that reached the front.
func (f *Front) Calls(method string) int {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.calls[method]
}

// Hold holds every call of method until release is called; arrived is closed when the first
// one has arrived.
func (f *Front) Hold(method string) (arrived <-chan struct{}, release func()) {
	h := &hold{arrived: make(chan struct{}), release: make(chan struct{})}
	f.mu.Lock()
	f.holds[method] = h
	f.mu.Unlock()
	var once sync.Once
	return h.arrived, func() {
		once.Do(func() {
			f.mu.Lock()
			delete(f.holds, method)
			f.mu.Unlock()
			close(h.release)
		})
	}
}
