// vcmgr is the vCenter manager: it serves the connector's vCenterMgrService over the framed
// protobuf protocol and speaks the vSphere API to the vCenters that the requests name, and it
// delivers VM, resource and connection notifications to the connector's notification port.
package main

import (
	"context"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"os/signal"
	"strconv"
	"syscall"
	"time"

	"kyv/vcmgr/monitor"
	"kyv/vcmgr/notify"
	"kyv/vcmgr/service"
	"kyv/vcmgr/vsphere"
	"kyv/vcmgr/wire"
)

func main() {
	var (
		host       = flag.String("host", "127.0.0.1", "address to serve on")
		port       = flag.Int("port", 5007, "port to serve on (0 picks a free one)")
		notifyHost = flag.String("notify_host", "127.0.0.1", "host of the connector's notification port")
		notifyPort = flag.Int("notify_port", 5008, "the connector's notification port")
		insecure   = flag.Bool("insecure", false, "do not verify vCenter's TLS certificate (lab use only)")
		caFile     = flag.String("ca_file", "", "PEM file of certificate authorities to trust besides the system's")
		batch      = flag.Int("batch_size", 500, "objects per resynchronisation batch")
		window     = flag.Int("notify_window", 8, "notification calls awaiting their answer at most")
		maxWait    = flag.Duration("max_wait", 30*time.Second, "longest wait of one WaitForUpdatesEx call")
	)
	flag.Usage = func() {
		fmt.Fprintf(os.Stderr, "usage: vcmgr [flags]\n\nServes the vCenter manager protocol against real vCenters.\n\n")
		flag.PrintDefaults()
	}
	flag.Parse()
	if flag.NArg() > 0 || *port < 0 || *port > 65535 || *notifyPort < 1 || *notifyPort > 65535 || *batch < 1 || *window < 1 {
		flag.Usage()
		os.Exit(2)
	}
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	if *insecure {
		log.Printf("vcmgr: TLS certificates of vCenters are NOT verified (--insecure)")
	}

	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()

	notifier := notify.New(notify.Options{Addr: net.JoinHostPort(*notifyHost, strconv.Itoa(*notifyPort)), Window: *window})
	var monitors *monitor.Manager
	pool := vsphere.NewPool(vsphere.Options{Insecure: *insecure, CAFile: *caFile}, func(key vsphere.Key, up bool, reason string) {
		if monitors != nil {
			monitors.OnState(key, up, reason)
		}
	})
	monitors = monitor.NewManager(pool, notifier, monitor.Options{Batch: *batch, MaxWait: *maxWait})
	svc := service.New(pool, monitors)

	l, err := net.Listen("tcp", net.JoinHostPort(*host, strconv.Itoa(*port)))
	if err != nil {
		log.Printf("vcmgr: cannot listen on %s:%d: %v", *host, *port, err)
		os.Exit(1)
	}
	go notifier.Run(ctx)
	fmt.Printf("vcmgr ready port=%d\n", l.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	if err := wire.NewServer(svc).Serve(ctx, l); err != nil {
		log.Printf("vcmgr: %v", err)
	}
	monitors.StopAll()
	log.Printf("vcmgr: stopped")
}
