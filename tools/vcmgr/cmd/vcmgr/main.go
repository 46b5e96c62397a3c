// vcmgr is the vCenter manager: it serves the connector's vCenterMgrService over the framed
// protobuf protocol and speaks the vSphere API to the vCenters that the requests name, and it
// delivers VM, resource and connection notifications to the connector's notification port.
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"os/signal"
	"strconv"
	"syscall"

	"kyv/vcmgr/monitor"
	"kyv/vcmgr/notify"
	"kyv/vcmgr/service"
	"kyv/vcmgr/vsphere"
	"kyv/vcmgr/wire"
)

func main() {
	cfg, err := parseFlags(os.Args[1:], os.Stderr)
	if errors.Is(err, flag.ErrHelp) {
		os.Exit(0)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "vcmgr: %v\n", err)
		os.Exit(2)
	}
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	roots, err := vsphere.TrustedRoots(cfg.caFile)
	if err != nil {
		fmt.Fprintf(os.Stderr, "vcmgr: --ca_file: %v\n", err)
		os.Exit(2)
	}
	switch {
	case cfg.insecure:
		log.Printf("vcmgr: TLS certificates of vCenters are NOT verified (--insecure): for labs only")
		if cfg.caFile != "" {
			log.Printf("vcmgr: --ca_file %s is not used with --insecure", cfg.caFile)
		}
	case cfg.caFile != "":
		log.Printf("vcmgr: vCenters' certificates are verified against the system's authorities and those of %s", cfg.caFile)
	default:
		log.Printf("vcmgr: vCenters' certificates are verified against the system's authorities")
	}

	stopProfiling, err := startProfiling(cfg.cpuProfile, cfg.pprofAddr)
	if err != nil {
		fmt.Fprintf(os.Stderr, "vcmgr: %v\n", err)
		os.Exit(2)
	}
	defer stopProfiling()

	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()

	notifier := notify.New(notify.Options{Addr: net.JoinHostPort(cfg.notifyHost, strconv.Itoa(cfg.notifyPort)), Window: cfg.window})
	var monitors *monitor.Manager
	pool := vsphere.NewPool(vsphere.Options{Insecure: cfg.insecure, Roots: roots, HTTPTimeout: cfg.httpTimeout,
		IdleTimeout: cfg.sessionIdle},
		func(key vsphere.Key, up bool, reason string) {
			if monitors != nil {
				monitors.OnState(key, up, reason)
			}
		})
	monitors = monitor.NewManager(pool, notifier, monitor.Options{Batch: cfg.batch, MaxWait: cfg.maxWait,
		ConnectorGone: cfg.connectorGone})
	svc := service.New(pool, monitors, service.Options{CallTimeout: cfg.callTimeout, LongCallTimeout: cfg.longTimeout})

	l, err := net.Listen("tcp", net.JoinHostPort(cfg.host, strconv.Itoa(cfg.port)))
	if err != nil {
		log.Printf("vcmgr: cannot listen on %s:%d: %v", cfg.host, cfg.port, err)
		os.Exit(1)
	}
	go notifier.Run(ctx)
	fmt.Printf("vcmgr ready port=%d\n", l.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	srv := wire.NewServer(svc)
	srv.SetLimits(cfg.limits)
	srv.Watch(monitors)
	log.Printf("vcmgr: limits: frames of %d bytes, %d connections, %d calls and %d unsent bytes a connection, %d bytes buffered in all; sessions idle for %v are logged out",
		cfg.limits.MaxRequestBytes, cfg.limits.MaxConns, cfg.limits.MaxConnCalls, cfg.limits.MaxUnsentBytes, cfg.limits.BufferBytes, cfg.sessionIdle)
	if err := srv.Serve(ctx, l); err != nil {
		log.Printf("vcmgr: %v", err)
	}
	monitors.StopAll()
	pool.Close()
	log.Printf("vcmgr: stopped")
}
