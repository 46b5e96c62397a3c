package main

import (
	"errors"
	"flag"
	"fmt"
	"io"
	"time"

	"kyv/vcmgr/service"
	"kyv/vcmgr/vsphere"
	"kyv/vcmgr/wire"
)

// config is what the command line says.
type config struct {
	host, notifyHost         string
	port, notifyPort         int
	insecure                 bool
	caFile                   string
	batch, window            int
	maxWait                  time.Duration
	callTimeout, longTimeout time.Duration
	httpTimeout              time.Duration
	connectorGone            time.Duration
	cpuProfile, pprofAddr    string
	limits                   wire.Limits
	sessionIdle              time.Duration
}

// parseFlags reads the command line; errors name the flag at fault.
func parseFlags(args []string, out io.Writer) (*config, error) {
	var c config
	fs := flag.NewFlagSet("vcmgr", flag.ContinueOnError)
	fs.SetOutput(out)
	fs.StringVar(&c.host, "host", "127.0.0.1", "address to serve on")
	fs.IntVar(&c.port, "port", 5007, "port to serve on (0 picks a free one)")
	fs.StringVar(&c.notifyHost, "notify_host", "127.0.0.1", "host of the connector's notification port")
	fs.IntVar(&c.notifyPort, "notify_port", 5008, "the connector's notification port")
	fs.BoolVar(&c.insecure, "insecure", false, "do not verify vCenters' TLS certificates (labs only; logged at start)")
	fs.StringVar(&c.caFile, "ca_file", "", "PEM file(s), separated by ':', of certificate authorities to trust in addition to the system's")
	fs.IntVar(&c.batch, "batch_size", 500, "objects per resynchronisation batch")
	fs.IntVar(&c.window, "notify_window", 8, "notification calls awaiting their answer at most")
	fs.DurationVar(&c.maxWait, "max_wait", 30*time.Second, "longest wait of one WaitForUpdatesEx call (at least 1s)")
	fs.DurationVar(&c.callTimeout, "call_timeout", service.DefaultCallTimeout,
		"deadline of a quick call (logins, validation, one VM's changes); the connector waits 60s for some")
	fs.DurationVar(&c.longTimeout, "long_call_timeout", service.DefaultLongCallTimeout,
		"deadline of a datacenter's reads and of SE VM creation, image preparation, power and deletion; the connector waits 1200s")
	fs.DurationVar(&c.httpTimeout, "http_timeout", vsphere.DefaultHTTPTimeout,
		"longest wait for the start of an answer of vCenter once a request is sent (must exceed --max_wait)")
	fs.DurationVar(&c.connectorGone, "connector_gone_stop", 10*time.Minute,
		"stop the monitors of a connector once no connection from its address has been open for this long (0: never)")
	fs.IntVar(&c.limits.MaxRequestBytes, "max_frame_bytes", wire.DefaultMaxRequestBytes,
		"largest request frame accepted, in bytes; a longer one closes its connection (at most 64 MiB)")
	fs.IntVar(&c.limits.MaxConns, "max_connections", wire.DefaultMaxConns,
		"connections open at once on --port; newer ones are closed at once")
	fs.IntVar(&c.limits.MaxConnCalls, "max_conn_calls", wire.DefaultMaxConnCalls,
		"calls of one connection served at once; its further requests are read when one ends")
	fs.Int64Var(&c.limits.MaxUnsentBytes, "max_conn_unsent_bytes", wire.DefaultMaxUnsentBytes,
		"answers of one connection that its peer has not taken, in bytes, past which its requests are not read")
	fs.Int64Var(&c.limits.BufferBytes, "max_buffered_bytes", wire.DefaultBufferBytes,
		"bytes all connections may hold (requests being read or served, answers not taken); past it the largest holder is closed")
	fs.DurationVar(&c.sessionIdle, "session_idle_timeout", vsphere.DefaultIdleTimeout,
		"log out and forget a vCenter session unused for this long (0: never)")
	fs.StringVar(&c.cpuProfile, "cpuprofile", "", "write a CPU profile to this file until vcmgr stops")
	fs.StringVar(&c.pprofAddr, "pprof_addr", "", "serve the runtime's profiles (/debug/pprof/) on this address, e.g. 127.0.0.1:6060 (port 0 picks one; logged)")
	fs.Usage = func() {
		fmt.Fprintf(out, "usage: vcmgr [flags]\n\nServes the vCenter manager protocol against real vCenters.\n\n")
		fs.PrintDefaults()
	}
	if err := fs.Parse(args); err != nil {
		return nil, err
	}
	switch {
	case fs.NArg() > 0:
		return nil, fmt.Errorf("unexpected argument %q", fs.Arg(0))
	case c.port < 0 || c.port > 65535:
		return nil, errors.New("--port must be 0..65535")
	case c.notifyPort < 1 || c.notifyPort > 65535:
		return nil, errors.New("--notify_port must be 1..65535")
	case c.batch < 1:
		return nil, errors.New("--batch_size must be at least 1")
	case c.window < 1:
		return nil, errors.New("--notify_window must be at least 1")
	case c.maxWait < time.Second:
		// WaitForUpdatesEx counts whole seconds: less than one would poll vCenter without pause.
		return nil, errors.New("--max_wait must be at least 1s")
	case c.callTimeout < time.Second || c.longTimeout < time.Second:
		return nil, errors.New("--call_timeout and --long_call_timeout must be at least 1s")
	case c.httpTimeout <= c.maxWait+5*time.Second:
		return nil, errors.New("--http_timeout must exceed --max_wait by more than 5s")
	case c.httpTimeout < 30*time.Second:
		// Waits for a task's progress last up to 20 s.
		return nil, errors.New("--http_timeout must be at least 30s")
	case c.connectorGone < 0:
		return nil, errors.New("--connector_gone_stop must not be negative")
	case c.limits.MaxRequestBytes < 64<<10 || c.limits.MaxRequestBytes > wire.MaxFrameBytes:
		return nil, fmt.Errorf("--max_frame_bytes must be %d..%d", 64<<10, wire.MaxFrameBytes)
	case c.limits.MaxConns < 1:
		return nil, errors.New("--max_connections must be at least 1")
	case c.limits.MaxConnCalls < 1:
		return nil, errors.New("--max_conn_calls must be at least 1")
	case c.limits.MaxUnsentBytes < 64<<10:
		return nil, fmt.Errorf("--max_conn_unsent_bytes must be at least %d", 64<<10)
	case c.limits.BufferBytes < int64(c.limits.MaxRequestBytes)+wire.MaxFrameBytes:
		// One request and one answer at their largest fit.
		return nil, errors.New("--max_buffered_bytes must be at least --max_frame_bytes + 64 MiB")
	case c.sessionIdle < 0:
		return nil, errors.New("--session_idle_timeout must not be negative")
	}
	return &c, nil
}
