// Package vsphere keeps the sessions to vCenters: one per vCenter and user, logged in again when
// it expires, with reads that tell a session that died quietly from a genuinely empty answer.
package vsphere

import (
	"context"
	"errors"
	"fmt"
	"net/url"
	"strings"

	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// ErrEmpty is returned by a read that found nothing; Session.Do then checks that the session is
// still alive before it takes the empty answer for the truth.
var ErrEmpty = errors.New("empty answer")

// LoginError reports credentials that vCenter refused, with vCenter's own text.
type LoginError struct{ Text string }

func (e *LoginError) Error() string { return "login refused: " + e.Text }

// IsLogin reports whether err is a refused login.
func IsLogin(err error) bool {
	var le *LoginError
	return errors.As(err, &le)
}

// fault returns the vSphere fault carried by err: a SOAP fault's detail or a fault wrapped by the
// library (as for a property reported missing).
func fault(err error) types.AnyType {
	// The library's fault errors are recognised by their type, not through wrapping.
	for ; err != nil; err = errors.Unwrap(err) {
		if soap.IsSoapFault(err) {
			return soap.ToSoapFault(err).VimFault()
		}
		if soap.IsVimFault(err) {
			return soap.ToVimFault(err)
		}
	}
	return nil
}

// soapFault returns the SOAP fault inside err's chain, or nil.
func soapFault(err error) *soap.Fault {
	for ; err != nil; err = errors.Unwrap(err) {
		if soap.IsSoapFault(err) {
			return soap.ToSoapFault(err)
		}
	}
	return nil
}

// IsNotAuthenticated reports whether err says that the session is not (or no longer) logged in.
func IsNotAuthenticated(err error) bool {
	switch fault(err).(type) {
	case types.NotAuthenticated, *types.NotAuthenticated:
		return true
	}
	return false
}

// isObjectGone reports a ManagedObjectNotFound fault: session-scoped objects (views, collectors)
// vanish with their session.
func isObjectGone(err error) bool {
	switch fault(err).(type) {
	case types.ManagedObjectNotFound, *types.ManagedObjectNotFound:
		return true
	}
	return false
}

// Local is implemented by errors of this side (a request refused before or between calls to
// vCenter, an unusable file): when Local returns true they are never taken for a lost link.
type Local interface{ Local() bool }

func isLocal(err error) bool {
	for ; err != nil; err = errors.Unwrap(err) {
		if l, ok := err.(Local); ok && l.Local() {
			return true
		}
	}
	return false
}

// IsConnection reports a failure to reach vCenter at all: neither a vSphere fault, nor one of
// ours, nor a cancelled context.
func IsConnection(err error) bool {
	if err == nil || fault(err) != nil || errors.Is(err, ErrEmpty) || IsLogin(err) || isLocal(err) {
		return false
	}
	if errors.Is(err, context.Canceled) {
		return false
	}
	return true
}

// FaultText is the text of a vSphere fault, or the error's own text.
func FaultText(err error) string {
	if f := soapFault(err); f != nil && f.String != "" {
		return f.String
	}
	return err.Error()
}

// ParseURL accepts a vCenter address as the connector holds it ("vc.example.com",
// "vc:8443", "https://vc/sdk") and returns the URL of its SDK endpoint.
func ParseURL(raw string) (*url.URL, error) {
	s := strings.TrimSpace(raw)
	if s == "" {
		return nil, errors.New("no vCenter address")
	}
	if !strings.Contains(s, "://") {
		s = "https://" + s
	}
	u, err := url.Parse(s)
	if err != nil {
		return nil, fmt.Errorf("vCenter address %q: %w", raw, err)
	}
	if u.Host == "" {
		return nil, fmt.Errorf("vCenter address %q has no host", raw)
	}
	if u.Path == "" || u.Path == "/" {
		u.Path = "/sdk"
	}
	u.User = nil
	return u, nil
}
