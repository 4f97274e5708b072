// Command metrics-peer plays the metrics agent's end of the link: it listens on a UNIX socket and,
// per connection, sends its scripted MetricAgentData records in Go's encoding/gob and prints every
// QuerySample it decodes as one JSON line ("sample {...}"). Each accepted connection prints
// "accepted N"; a decode error prints "error: <text>".
//
// -vars=T:NAME:VALUE,... sends those records instead of the fixed script. SIGUSR1 closes every
// open connection ("dropped N" per connection); SIGUSR2 writes the bytes of -raw (default: bytes
// no gob stream starts with) on every open connection ("garbage N").
//
// Modes:
//
//	normal  send the script, then read samples until the connection ends
//	close   close each connection right after accepting it; "accepted N" then carries the
//	        milliseconds since the peer started listening ("accepted N at MS"), so that a test can
//	        count dials over the peer's own clock
//	noread  send the script and never read
//	raw     send the script, then the bytes of -raw (hex), then read
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"
)

type detail struct {
	A int
	B []string
}

// The same record as a later version of the peer might send it: extra fields of every kind
// around the three the agent knows.
type metricAgentDataV2 struct {
	Seq    int
	Type   uint8
	When   time.Time
	Ratio  float64
	Tags   map[string]string
	Name   string
	Detail detail
	Any    interface{}
	Raw    []byte
	Value  string
	Flags  [2]bool
}

var out = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Fprintf(out.w, format+"\n", args...)
	out.w.Flush()
}

// The records of -vars, when given.
var vars []MetricAgentData

func parseVars(text string) error {
	for _, v := range strings.Split(text, ",") {
		parts := strings.SplitN(v, ":", 3)
		if len(parts) != 3 {
			return fmt.Errorf("bad -vars element %q", v)
		}
		t, err := strconv.ParseUint(parts[0], 10, 8)
		if err != nil {
			return err
		}
		vars = append(vars, MetricAgentData{Type: uint8(t), Name: parts[1], Value: parts[2]})
	}
	return nil
}

// Open connections by number, for the signals.
var conns = struct {
	sync.Mutex
	m map[int]net.Conn
}{m: map[int]net.Conn{}}

func script(enc *gob.Encoder) error {
	if vars != nil {
		for _, v := range vars {
			if err := enc.Encode(v); err != nil {
				return err
			}
		}
		return nil
	}
	if err := enc.Encode(MetricAgentData{Type: 1, Name: "log_min_duration_statement", Value: "250"}); err != nil {
		return err
	}
	if err := enc.Encode(MetricAgentData{Type: 0, Name: "ignored", Value: "x"}); err != nil {
		return err
	}
	if err := enc.Encode(MetricAgentData{Type: 1, Name: "work_mem", Value: "4MB"}); err != nil {
		return err
	}
	return enc.Encode(metricAgentDataV2{Seq: 3, Type: 1, When: time.Unix(1700000000, 0).UTC(), Ratio: 0.5,
		Tags: map[string]string{"k": "v"}, Name: "shared_buffers", Detail: detail{A: -1, B: []string{"x"}},
		Any: detail{A: 2}, Raw: []byte{1, 2}, Value: "128MB", Flags: [2]bool{true, false}})
}

// When the listener came up; the close mode's stamps count from here (Go's monotonic clock).
var start time.Time

func serve(c net.Conn, n int, mode string, raw []byte) {
	defer c.Close()
	conns.Lock()
	conns.m[n] = c
	conns.Unlock()
	defer func() {
		conns.Lock()
		delete(conns.m, n)
		conns.Unlock()
	}()
	if mode == "close" {
		say("accepted %d at %d", n, time.Since(start).Milliseconds())
		return
	}
	say("accepted %d", n)
	enc := gob.NewEncoder(c)
	if err := script(enc); err != nil {
		say("error: %v", err)
		return
	}
	if mode == "noread" {
		select {}
	}
	if mode == "raw" {
		if _, err := c.Write(raw); err != nil {
			say("error: %v", err)
			return
		}
	}
	dec := gob.NewDecoder(c)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			say("closed %d: %v", n, err)
			return
		}
		b, _ := json.Marshal(s)
		say("sample %s", b)
	}
}

func main() {
	socket := flag.String("socket", "", "UNIX socket path to listen on")
	mode := flag.String("mode", "normal", "normal, close, noread or raw")
	rawHex := flag.String("raw", "", "bytes sent in raw mode and on SIGUSR2, in hex")
	varsText := flag.String("vars", "", "records sent instead of the fixed script: T:NAME:VALUE,...")
	flag.Parse()
	if *varsText != "" {
		if err := parseVars(*varsText); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
	}
	gob.Register(detail{})
	raw, err := hex.DecodeString(*rawHex)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	garbage := raw
	if len(garbage) == 0 {
		garbage = []byte{0x05, 0xff, 0x82, 0xff, 0xff, 0xff}
	}
	sigs := make(chan os.Signal, 4)
	signal.Notify(sigs, syscall.SIGUSR1, syscall.SIGUSR2)
	go func() {
		for sig := range sigs {
			conns.Lock()
			for n, c := range conns.m {
				if sig == syscall.SIGUSR1 {
					c.Close()
					say("dropped %d", n)
				} else {
					c.Write(garbage)
					say("garbage %d", n)
				}
			}
			conns.Unlock()
		}
	}()
	os.Remove(*socket)
	l, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	start = time.Now()
	say("listening %s", *socket)
	for n := 1; ; n++ {
		c, err := l.Accept()
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		go serve(c, n, *mode, raw)
	}
}
