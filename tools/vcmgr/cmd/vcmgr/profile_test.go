package main

import (
	"io"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"regexp"
	"strings"
	"testing"
)

// The CPU profile is written when profiling stops; the runtime's profiles are served on the
// address given, which is logged; unusable arguments are refused.
func TestProfiling(t *testing.T) {
	dir := t.TempDir()
	cpu := filepath.Join(dir, "cpu.pprof")
	var logged strings.Builder
	restore := captureLog(&logged)
	stop, err := startProfiling(cpu, "127.0.0.1:0")
	restore()
	if err != nil {
		t.Fatal(err)
	}
	m := regexp.MustCompile(`profiles served on (http://\S+/debug/pprof/)`).FindStringSubmatch(logged.String())
	if m == nil {
		stop()
		t.Fatalf("no address logged: %q", logged.String())
	}
	res, err := http.Get(m[1] + "heap?debug=1")
	if err == nil {
		body, _ := io.ReadAll(res.Body)
		res.Body.Close()
		if res.StatusCode != http.StatusOK || !strings.Contains(string(body), "heap profile") {
			err = errUnexpected(res.Status)
		}
	}
	stop()
	if err != nil {
		t.Errorf("heap profile: %v", err)
	}
	if st, err := os.Stat(cpu); err != nil || st.Size() == 0 {
		t.Errorf("CPU profile: %v, %v", st, err)
	}

	for _, bad := range [][2]string{{filepath.Join(dir, "no-such-dir", "cpu.pprof"), ""}, {"", "not-an-address"}} {
		if stop, err := startProfiling(bad[0], bad[1]); err == nil {
			stop()
			t.Errorf("startProfiling(%q, %q) accepted", bad[0], bad[1])
		}
	}
}

type errUnexpected string

func (e errUnexpected) Error() string { return "answered " + string(e) }

// captureLog sends the standard logger to w until the returned function is called.
func captureLog(w io.Writer) func() {
	old := log.Writer()
	log.SetOutput(w)
	return func() { log.SetOutput(old) }
}
