// Package vsphere keeps the sessions to vCenters: one per vCenter and user, logged in again when
// it expires, with reads that tell a session that died quietly from a genuinely empty answer.
package vsphere

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"net"
	"net/url"
	"reflect"
	"strings"
	"syscall"

	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// ErrEmpty is returned by a read that found nothing; Session.Do then checks that the session is
// still alive before it takes the empty answer for the truth.
var ErrEmpty = errors.New("empty answer")

// LoginError reports credentials that vCenter refused, with vCenter's own text. Held is set when
// the refusal is one vCenter gave for the same password less than a minute before: the password
// was not sent again.
type LoginError struct {
	Text string
	Held bool
}

func (e *LoginError) Error() string { return "login refused: " + e.Text }

// IsLogin reports whether err is a refused login.
func IsLogin(err error) bool {
	var le *LoginError
	return errors.As(err, &le)
}

// Local is implemented by errors of this side (a request refused before or between calls to
// vCenter, an unusable file): when Local returns true they are never taken for a lost link.
type Local interface{ Local() bool }

// Class says what a failure means for the link to vCenter and for the caller.
type Class int

const (
	// ClassLocal: a failure of this side (a refusal of ours, an unusable file, a call given up by
	// its caller) or one of unknown origin. Not a lost link; never run again.
	ClassLocal Class = iota
	// ClassFault: vCenter answered, with a fault (a SOAP fault, a failed task, a fault inside
	// an answer). Not a lost link; never run again.
	ClassFault
	// ClassSession: vCenter no longer knows the session (NotAuthenticated). The link is up; the
	// session is logged in again and a read is run again.
	ClassSession
	// ClassTransport: vCenter could not be reached or the connection broke (refused, reset,
	// closed, a TLS failure, no answer within the HTTP time-out, an error page of its proxy).
	// The link counts as down.
	ClassTransport
	// ClassTimeout: the call's own deadline passed before vCenter answered. Answered as a
	// connection failure, but neither a lost link nor run again.
	ClassTimeout
)

func (c Class) String() string {
	return [...]string{"local", "vCenter fault", "session lost", "transport", "deadline"}[c]
}

// faulter is what every error that carries a vSphere fault offers: the library's fault errors,
// failed tasks (task.Error) and our own wrappers of them.
type faulter interface{ Fault() types.BaseMethodFault }

// fault returns the vSphere fault carried by err and whether err carries one at all: a SOAP
// fault (whose detail may be empty), a fault wrapped by the library, a failed task's fault.
func fault(err error) (types.BaseMethodFault, bool) {
	// The library's fault errors are recognised by their type, not through wrapping.
	for ; err != nil; err = errors.Unwrap(err) {
		if soap.IsSoapFault(err) {
			return methodFault(soap.ToSoapFault(err).VimFault()), true
		}
		if x, ok := err.(faulter); ok {
			return x.Fault(), true
		}
	}
	return nil, false
}

// methodFault returns a fault decoded from an answer as a BaseMethodFault (the decoder may hand
// out values, whose methods are on the pointer), or nil.
func methodFault(v types.AnyType) types.BaseMethodFault {
	if f, ok := v.(types.BaseMethodFault); ok {
		return f
	}
	if v == nil {
		return nil
	}
	rv := reflect.ValueOf(v)
	if rv.Kind() == reflect.Ptr {
		return nil
	}
	p := reflect.New(rv.Type())
	p.Elem().Set(rv)
	f, _ := p.Interface().(types.BaseMethodFault)
	return f
}

// Classify returns the class of a failure (see Class).
func Classify(err error) Class {
	switch {
	case err == nil:
		return ClassLocal
	case IsLogin(err):
		return ClassFault
	}
	if isLocal(err) || errors.Is(err, ErrEmpty) {
		return ClassLocal
	}
	if f, ok := fault(err); ok {
		if isNotAuthenticated(f) {
			return ClassSession
		}
		return ClassFault
	}
	switch {
	case errors.Is(err, context.Canceled):
		return ClassLocal
	case errors.Is(err, context.DeadlineExceeded):
		return ClassTimeout
	case isTransport(err):
		return ClassTransport
	}
	return ClassLocal
}

// isTransport reports the errors of a connection that could not be made, broke, or did not
// answer: what the HTTP client, the network and TLS return.
func isTransport(err error) bool {
	var (
		ue  *url.Error
		ne  net.Error
		oe  *net.OpError
		en  syscall.Errno
		rhe tls.RecordHeaderError
		uae x509.UnknownAuthorityError
		he  x509.HostnameError
		cie x509.CertificateInvalidError
	)
	if errors.As(err, &ue) && ue.Op == "parse" {
		return false // an address that is not one
	}
	return errors.As(err, &ue) || errors.As(err, &ne) || errors.As(err, &oe) || errors.As(err, &en) ||
		errors.As(err, &rhe) || errors.As(err, &uae) || errors.As(err, &he) || errors.As(err, &cie) ||
		errors.Is(err, io.EOF) || errors.Is(err, io.ErrUnexpectedEOF)
}

// IsConnection reports a failure answered as "vCenter cannot be reached": a transport failure,
// a lost session, no answer within the call's deadline, or an address that names no vCenter.
// vCenter's faults, our own other failures and unknown errors are not.
func IsConnection(err error) bool {
	var ae *addressError
	if errors.As(err, &ae) {
		return true
	}
	switch Classify(err) {
	case ClassTransport, ClassSession, ClassTimeout:
		return true
	}
	return false
}

// IsTransport reports a failure to reach vCenter at all: the only kind that takes the link down.
func IsTransport(err error) bool { return Classify(err) == ClassTransport }

func isNotAuthenticated(f types.BaseMethodFault) bool {
	_, ok := f.(*types.NotAuthenticated)
	return ok
}

// IsNotAuthenticated reports whether err says that the session is not (or no longer) logged in.
func IsNotAuthenticated(err error) bool { return Classify(err) == ClassSession }

// IsObjectGone reports a ManagedObjectNotFound fault: the object does not exist (any more);
// session-scoped objects (views, collectors) vanish with their session.
func IsObjectGone(err error) bool {
	f, _ := fault(err)
	_, ok := f.(*types.ManagedObjectNotFound)
	return ok
}

func isLocal(err error) bool {
	for ; err != nil; err = errors.Unwrap(err) {
		if l, ok := err.(Local); ok && l.Local() {
			return true
		}
	}
	return false
}

// FaultText is the text of a vSphere fault, or the error's own text. A fault with no message of
// its own is named by its type.
func FaultText(err error) string {
	for e := err; e != nil; e = errors.Unwrap(e) {
		if soap.IsSoapFault(e) && soap.ToSoapFault(e).String != "" {
			return soap.ToSoapFault(e).String
		}
	}
	if f, ok := fault(err); ok && f != nil && strings.TrimSpace(err.Error()) == "" {
		return FaultName(f)
	}
	return err.Error()
}

// FaultName is the type name of a vSphere fault ("InvalidPowerState").
func FaultName(f types.BaseMethodFault) string {
	t := reflect.TypeOf(f)
	for t != nil && t.Kind() == reflect.Ptr {
		t = t.Elem()
	}
	if t == nil {
		return "fault"
	}
	return t.Name()
}

// MaxURLBytes bounds a vCenter address: a host name has at most 253 characters, and the rest
// of an SDK URL is short.
const MaxURLBytes = 2048

// ParseURL accepts a vCenter address as the connector holds it ("vc.example.com",
// "vc:8443", "https://vc/sdk") and returns the URL of its SDK endpoint.
func ParseURL(raw string) (*url.URL, error) {
	s := strings.TrimSpace(raw)
	if s == "" {
		return nil, errors.New("no vCenter address")
	}
	if len(s) > MaxURLBytes {
		return nil, fmt.Errorf("vCenter address of %d bytes, over the limit of %d", len(s), MaxURLBytes)
	}
	if !strings.Contains(s, "://") {
		s = "https://" + s
	}
	u, err := url.Parse(s)
	if err != nil {
		return nil, fmt.Errorf("vCenter address %q: %v", raw, err)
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
