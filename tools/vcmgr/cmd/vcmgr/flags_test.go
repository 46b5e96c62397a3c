package main

import (
	"io"
	"strings"
	"testing"
	"time"
)

func TestFlags(t *testing.T) {
	for _, tc := range []struct {
		args []string
		bad  string // in the error; "" when accepted
	}{
		{args: nil},
		{args: []string{"--max_wait=1s", "--http_timeout=30s", "--connector_gone_stop=0"}},
		{args: []string{"--cpuprofile=cpu.pprof", "--pprof_addr=127.0.0.1:0"}},
		{args: []string{"--max_wait=500ms"}, bad: "--max_wait"},
		{args: []string{"--max_wait=0s"}, bad: "--max_wait"},
		{args: []string{"--max_wait=2m"}, bad: "--http_timeout"},
		{args: []string{"--http_timeout=20s", "--max_wait=1s"}, bad: "--http_timeout"},
		{args: []string{"--call_timeout=0s"}, bad: "--call_timeout"},
		{args: []string{"--connector_gone_stop=-1s"}, bad: "--connector_gone_stop"},
		{args: []string{"--notify_port=0"}, bad: "--notify_port"},
		{args: []string{"extra"}, bad: "unexpected argument"},
		{args: []string{"--max_frame_bytes=65536", "--max_connections=1", "--max_conn_calls=1", "--max_conn_unsent_bytes=65536",
			"--max_buffered_bytes=67174400", "--session_idle_timeout=0"}},
		{args: []string{"--max_frame_bytes=67108865"}, bad: "--max_frame_bytes"},
		{args: []string{"--max_frame_bytes=100"}, bad: "--max_frame_bytes"},
		{args: []string{"--max_connections=0"}, bad: "--max_connections"},
		{args: []string{"--max_conn_calls=0"}, bad: "--max_conn_calls"},
		{args: []string{"--max_conn_unsent_bytes=10"}, bad: "--max_conn_unsent_bytes"},
		{args: []string{"--max_buffered_bytes=67108864"}, bad: "--max_buffered_bytes"},
		{args: []string{"--session_idle_timeout=-1s"}, bad: "--session_idle_timeout"},
	} {
		t.Run(strings.Join(tc.args, " "), func(t *testing.T) {
			cfg, err := parseFlags(tc.args, io.Discard)
			if tc.bad == "" {
				if err != nil {
					t.Fatalf("refused: %v", err)
				}
				return
			}
			if err == nil || !strings.Contains(err.Error(), tc.bad) {
				t.Errorf("got %v, %v; want an error about %s", cfg, err, tc.bad)
			}
		})
	}
	cfg, err := parseFlags(nil, io.Discard)
	if err != nil || cfg.maxWait != 30*time.Second || cfg.connectorGone != 10*time.Minute || cfg.insecure ||
		cfg.limits.MaxRequestBytes != 16<<20 || cfg.sessionIdle != 30*time.Minute {
		t.Errorf("defaults: %+v, %v", cfg, err)
	}
}
