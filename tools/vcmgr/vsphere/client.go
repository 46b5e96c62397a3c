package vsphere

import (
	"context"
	"crypto/x509"
	"fmt"
	"net/url"
	"os"
	"path/filepath"
	"time"

	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/soap"
)

// Defaults of Options.
const (
	DefaultHTTPTimeout  = 2 * time.Minute
	DefaultLoginTimeout = time.Minute
)

// Options of the pool's connections.
type Options struct {
	// Insecure skips the verification of vCenters' certificates (labs only).
	Insecure bool
	// Roots are the authorities that vCenters' certificates are verified against; nil means the
	// system's (see TrustedRoots).
	Roots *x509.CertPool
	// HTTPTimeout bounds the wait for the start of each answer of vCenter, once the request has
	// been sent (uploads of any length are not cut); it must exceed the longest
	// WaitForUpdatesEx wait. Connecting is bounded by the dialer's 30 s and TLS's 10 s.
	HTTPTimeout time.Duration
	// LoginTimeout bounds a login, connecting included.
	LoginTimeout time.Duration
	// Clock tells the time of refused logins and idle sessions (nil: the real clock).
	Clock Clock
	// IdleTimeout is how long a session may go unused (no request to vCenter, none handed out)
	// before it is logged out and dropped from the pool; 0 keeps sessions until the pool closes.
	IdleTimeout time.Duration
}

// TrustedRoots returns the system's certificate authorities and those of the PEM files in
// caFiles (a list separated like PATH), or nil (the system's alone) when caFiles is empty.
func TrustedRoots(caFiles string) (*x509.CertPool, error) {
	if caFiles == "" {
		return nil, nil
	}
	pool, err := x509.SystemCertPool()
	if err != nil || pool == nil {
		pool = x509.NewCertPool()
	}
	for _, name := range filepath.SplitList(caFiles) {
		pem, err := os.ReadFile(filepath.Clean(name))
		if err != nil {
			return nil, fmt.Errorf("reading the authorities of %s: %w", name, err)
		}
		if !pool.AppendCertsFromPEM(pem) {
			return nil, fmt.Errorf("%s holds no PEM certificate", name)
		}
	}
	return pool, nil
}

// newClient connects to the SDK at u (the service content is read) for session s: not logged
// in yet. Its requests count as uses of s.
func (p *Pool) newClient(ctx context.Context, u *url.URL, s *Session) (*vim25.Client, error) {
	sc := soap.NewClient(u, p.opt.Insecure)
	t := sc.DefaultTransport()
	// The library's own TLS dial has no time-out; the transport's honours the dialer's and the
	// handshake's, and verifies against the same configuration.
	t.DialTLS = nil
	if !p.opt.Insecure {
		t.TLSClientConfig.RootCAs = p.opt.Roots
	}
	t.ResponseHeaderTimeout = p.opt.HTTPTimeout
	// Monitors, reads and task waits run side by side on one session.
	t.MaxIdleConnsPerHost = 16
	sc.Client.Transport = &activity{next: t, s: s}
	c, err := vim25.NewClient(ctx, sc)
	if err != nil {
		sc.CloseIdleConnections()
		return nil, fmt.Errorf("connecting to %s: %w", u.Host, err)
	}
	return c, nil
}
