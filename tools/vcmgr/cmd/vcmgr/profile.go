package main

import (
	"fmt"
	"log"
	"net"
	"net/http"
	"net/http/pprof"
	"os"
	runtimepprof "runtime/pprof"
)

// startProfiling starts what the profiling flags ask for: a CPU profile written to cpuFile until
// the returned function is called, and the runtime's profiles served over HTTP on pprofAddr
// (/debug/pprof/). Either may be empty.
func startProfiling(cpuFile, pprofAddr string) (stop func(), err error) {
	stop = func() {}
	if cpuFile != "" {
		f, err := os.Create(cpuFile)
		if err != nil {
			return nil, fmt.Errorf("--cpuprofile: %w", err)
		}
		if err := runtimepprof.StartCPUProfile(f); err != nil {
			f.Close()
			return nil, fmt.Errorf("--cpuprofile: %w", err)
		}
		stop = func() {
			runtimepprof.StopCPUProfile()
			if err := f.Close(); err != nil {
				log.Printf("vcmgr: --cpuprofile %s: %v", cpuFile, err)
			}
		}
	}
	if pprofAddr != "" {
		l, err := net.Listen("tcp", pprofAddr)
		if err != nil {
			stop()
			return nil, fmt.Errorf("--pprof_addr: %w", err)
		}
		mux := http.NewServeMux()
		mux.HandleFunc("/debug/pprof/", pprof.Index)
		mux.HandleFunc("/debug/pprof/profile", pprof.Profile)
		mux.HandleFunc("/debug/pprof/symbol", pprof.Symbol)
		mux.HandleFunc("/debug/pprof/trace", pprof.Trace)
		log.Printf("vcmgr: profiles served on http://%s/debug/pprof/", l.Addr())
		go func() { _ = http.Serve(l, mux) }()
	}
	return stop, nil
}
