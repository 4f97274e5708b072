// Command metrics-peer plays the metrics agent's end of the link: it listens on a UNIX socket and,
// per connection, sends its scripted MetricAgentData records in Go's encoding/gob and prints every
// QuerySample it decodes as one JSON line ("sample {...}"). Each accepted connection prints
// "accepted N"; a decode error prints "error: <text>".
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
	"sync"
	"time"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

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

func script(enc *gob.Encoder) error {
	if err := enc.Encode(MetricAgentData{1, "log_min_duration_statement", "250"}); err != nil {
		return err
	}
	if err := enc.Encode(MetricAgentData{0, "ignored", "x"}); err != nil {
		return err
	}
	if err := enc.Encode(MetricAgentData{1, "work_mem", "4MB"}); err != nil {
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
	rawHex := flag.String("raw", "", "bytes sent in raw mode, in hex")
	flag.Parse()
	gob.Register(detail{})
	raw, err := hex.DecodeString(*rawHex)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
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
