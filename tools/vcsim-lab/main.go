// vcsim-lab starts govmomi's vSphere simulator with a chosen size, an SE template VM and a
// management port group, prints its URL and credentials on a "ready" line, and applies changes
// on command through a small HTTP control endpoint (for tests and the demo). It can also write a
// small SE image (OVA) that the simulator imports.
package main

import (
	"context"
	"encoding/pem"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"runtime/pprof"
	"syscall"
	"time"

	"kyv/vcmgr/ova"
)

func main() {
	var (
		size     Size
		port     = flag.Int("port", 0, "port of the vSphere API (0 picks a free one)")
		ctlPort  = flag.Int("control_port", 0, "port of the control endpoint (0 picks a free one)")
		user     = flag.String("user", "administrator@vsphere.local", "user name the simulator accepts")
		pass     = flag.String("password", "Lab-Passw0rd", "password the simulator accepts")
		plain    = flag.Bool("plain_http", false, "serve plain HTTP instead of TLS")
		certFile = flag.String("cert_out", "", "write the simulator's TLS certificate (PEM) to this file")
		ovaOut   = flag.String("ova_out", "", "write a small SE image (an OVA the simulator imports) to this file")
		cpuProf  = flag.String("cpuprofile", "", "write a CPU profile of the simulator, from the ready line until it stops, to this file")
	)
	flag.IntVar(&size.Hosts, "hosts", 4, "hosts")
	flag.IntVar(&size.Clusters, "clusters", 2, "clusters (the hosts are shared among them; the rest are standalone)")
	flag.IntVar(&size.VMs, "vms", 8, "VMs (round robin over the hosts, each with an adapter on a port group of its host's cluster)")
	flag.IntVar(&size.PortGroups, "portgroups", 2,
		"distributed port groups besides the management one (at least 1): the first on every host, each other one on the hosts of one cluster")
	flag.Parse()
	if flag.NArg() > 0 || size.Hosts < 1 || size.Clusters < 0 || size.VMs < 0 || size.PortGroups < 1 || size.Clusters > size.Hosts || *port < 0 || *port > 65535 {
		flag.Usage()
		os.Exit(2)
	}
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()

	start := time.Now()
	lab, err := Start(ctx, size, fmt.Sprintf("127.0.0.1:%d", *port), *user, *pass, *plain)
	if err != nil {
		log.Printf("vcsim-lab: %v", err)
		os.Exit(1)
	}
	defer lab.Close()
	if *certFile != "" && !*plain {
		pemData := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: lab.Server.Certificate().Raw})
		if err := os.WriteFile(*certFile, pemData, 0o644); err != nil {
			log.Printf("vcsim-lab: writing %s: %v", *certFile, err)
			os.Exit(1)
		}
	}
	if *ovaOut != "" {
		if err := ova.WriteSample(*ovaOut, "kyv-se"); err != nil {
			log.Printf("vcsim-lab: writing %s: %v", *ovaOut, err)
			os.Exit(1)
		}
	}
	inv, err := lab.Inventory(ctx)
	if err != nil {
		log.Printf("vcsim-lab: %v", err)
		os.Exit(1)
	}
	cl, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *ctlPort))
	if err != nil {
		log.Printf("vcsim-lab: control endpoint: %v", err)
		os.Exit(1)
	}
	srv := &http.Server{Handler: lab.Handler()}
	go func() { _ = srv.Serve(cl) }()
	if *cpuProf != "" {
		f, err := os.Create(*cpuProf)
		if err == nil {
			err = pprof.StartCPUProfile(f)
		}
		if err != nil {
			log.Printf("vcsim-lab: --cpuprofile: %v", err)
			os.Exit(1)
		}
		defer func() {
			pprof.StopCPUProfile()
			_ = f.Close()
		}()
	}
	fmt.Printf("vcsim-lab ready url=%s user=%s password=%s control=http://%s datacenter=%s hosts=%d clusters=%d vms=%d portgroups=%d template=%s mgmt_pg=%s build_s=%.1f\n",
		lab.URL, *user, *pass, cl.Addr(), inv.Datacenter.Name, len(inv.Hosts), len(inv.Clusters), len(inv.VMs),
		len(inv.PortGroups), TemplateName, MgmtPGName, time.Since(start).Seconds())
	os.Stdout.Sync()
	<-ctx.Done()
	_ = srv.Close()
	log.Printf("vcsim-lab: stopped")
}
