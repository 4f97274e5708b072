// Command gob-golden prints the gob streams that Go 1.19's encoding/gob writes for the link's
// records, one stream per case, each from a fresh process (type ids are process-wide in Go, so
// every case starts at id 65). The output is committed as src/agents/common/link_golden_test.inc:
//
//	(cd tests/tools/gob-golden && go run .) > src/agents/common/link_golden_test.inc
//
// Rows: GOLDEN_GOB(name, "hex of the whole stream"). With -corpus DIR each stream is also written
// to DIR/<name> (the gob fuzz target's seeds).
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"flag"
	"fmt"
	"math"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"time"
)

// Other shapes a peer might send.
type madReordered struct {
	Value string
	Name  string
	Type  uint8
}

type madMissing struct {
	Name string
}

type inner struct {
	A int
	B string
}

type inner2 struct {
	Z []uint16
}

type wrapper struct {
	X interface{}
}

type madExtra struct {
	I        int
	U        uint64
	F        float64
	Bo       bool
	C        complex128
	By       []byte
	Ss       []string
	Ar       [3]int
	M        map[string]int
	St       inner
	P        *inner
	T        time.Time
	If       interface{}
	Type     uint8
	Name     string
	Nested   []map[string][]inner
	IfNested interface{}
	Value    string
	Last     string
}

type madIface struct {
	Type  uint8
	Name  string
	If    interface{}
	Value string
}

type madWide struct {
	Type uint
	Name string
}

type madString struct {
	Type  string
	Name  string
	Value string
}

type node struct {
	V    uint
	Next *node
}

type madDeep struct {
	Type  uint8
	Name  string
	Value string
	Next  *node
}

func example() QuerySample {
	return QuerySample{Query: 0x1122334455667788, Database: "db", User: "u", Origin: "10.0.0.1:5000", Host: 42,
		Ts: 1700000000, Latency: 0.0125, Text: []byte("SELECT 1")}
}

func chain(n int) *node {
	var head *node
	for i := n; i > 0; i-- {
		head = &node{V: uint(i), Next: head}
	}
	return head
}

func bigText() []byte {
	b := make([]byte, 63488)
	for i := range b {
		b[i] = "SELECT abcdefghij;\n"[i%19]
	}
	return b
}

var cases = []struct {
	name   string
	values func() []interface{}
}{
	{"qs_example", func() []interface{} { e := example(); return []interface{}{e, e} }},
	{"qs_empty", func() []interface{} { return []interface{}{QuerySample{}} }},
	{"qs_full", func() []interface{} {
		return []interface{}{QuerySample{Query: math.MaxUint64, Database: "postgres", User: "app", Origin: "[::1]:51000",
			ApplicationName: "psql", Host: 1 << 63, Ts: math.MaxUint32, Latency: 123.456,
			Text: []byte("SELECT $1\x00\xff"), Truncated: true, SampleError: "23505", SampleWarnings: math.MaxUint32,
			FailedRules:  []RuleResult{{Id: "r1", Message: "too slow"}, {Id: "r2"}},
			ExplainError: &ExplainError{Code: -42, CodeStr: "E42", Message: "explain failed"},
			ConnectionId: "c-17", Internal: map[string][]byte{"k": []byte("v\x00")},
			TextEmptyReason: "sensitive-data"}}
	}},
	{"qs_floats", func() []interface{} {
		s := example()
		var out []interface{}
		for _, f := range []float64{math.NaN(), math.Inf(1), math.Inf(-1), math.Copysign(0, -1), 5e-324, 1e21} {
			s.Latency = f
			out = append(out, s)
		}
		return out
	}},
	{"qs_zero_parts", func() []interface{} {
		s := example()
		s.ExplainError = &ExplainError{}
		s.FailedRules = []RuleResult{{}}
		return []interface{}{s}
	}},
	{"qs_bigtext", func() []interface{} { s := example(); s.Text = bigText(); return []interface{}{s} }},
	{"qs_map", func() []interface{} {
		s := example()
		s.Internal = map[string][]byte{"": []byte("x"), "a": {}, "b": []byte("\x00\xff"), "plan": []byte("Seq Scan")}
		return []interface{}{s}
	}},
	{"qs_plan", func() []interface{} {
		s := example()
		s.Plan = "Seq Scan on t"
		return []interface{}{s}
	}},
	{"mad_basic", func() []interface{} {
		return []interface{}{
			MetricAgentData{Type: 1, Name: "log_min_duration_statement", Value: "250"},
			MetricAgentData{Type: 0, Name: "x", Value: "y"},
			MetricAgentData{Type: 1, Name: "work_mem", Value: "4MB"}, MetricAgentData{}}
	}},
	{"mad_reordered", func() []interface{} {
		return []interface{}{madReordered{Value: "100", Name: "log_min_duration_statement", Type: 1}}
	}},
	{"mad_missing", func() []interface{} { return []interface{}{madMissing{Name: "only a name"}} }},
	{"mad_extra", func() []interface{} {
		in := inner{A: -7, B: "in"}
		return []interface{}{madExtra{I: -1, U: math.MaxUint64, F: 2.5, Bo: true, C: complex(1, -2), By: []byte{0, 1, 2},
			Ss: []string{"a", "", "c"}, Ar: [3]int{1, 0, -1}, M: map[string]int{"one": 1}, St: in, P: &in,
			T: time.Date(2023, 11, 14, 22, 13, 20, 5, time.UTC), If: in, Type: 1, Name: "work_mem",
			Nested:   []map[string][]inner{{"x": {in, {}}}},
			IfNested: inner2{Z: []uint16{1, 65535}}, Value: "64MB", Last: "after"}}
	}},
	// An interface inside an interface value, both of types not sent before: Go's own decoder
	// cannot skip it either (the inner definitions split the outer value).
	{"mad_iface_nested", func() []interface{} {
		return []interface{}{madIface{Type: 1, Name: "n", If: wrapper{X: inner2{Z: []uint16{7}}}, Value: "v"}}
	}},
	{"mad_wide", func() []interface{} {
		return []interface{}{madWide{Type: 255, Name: "ok"}, madWide{Type: 256, Name: "no"}}
	}},
	{"mad_string", func() []interface{} { return []interface{}{madString{Type: "1", Name: "n", Value: "v"}} }},
	{"mad_depth16", func() []interface{} { return []interface{}{madDeep{Type: 1, Name: "n", Value: "v", Next: chain(15)}} }},
	{"mad_depth17", func() []interface{} { return []interface{}{madDeep{Type: 1, Name: "n", Value: "v", Next: chain(16)}} }},
}

// encodeCase encodes one case with a fresh encoder. Go writes map entries in a random rotation of
// their insertion order, so the smallest of many runs is kept: with the keys inserted in order
// that is the sorted order, which is stable from run to run.
func encodeCase(name string) ([]byte, error) {
	gob.Register(inner{})
	gob.Register(inner2{})
	gob.Register(wrapper{})
	for _, c := range cases {
		if c.name != name {
			continue
		}
		var best []byte
		for try := 0; try < 64; try++ {
			var buf bytes.Buffer
			enc := gob.NewEncoder(&buf)
			for _, v := range c.values() {
				if err := enc.Encode(v); err != nil {
					return nil, err
				}
			}
			if best == nil || bytes.Compare(buf.Bytes(), best) < 0 {
				best = buf.Bytes()
			}
		}
		return best, nil
	}
	return nil, fmt.Errorf("no case %q", name)
}

func main() {
	one := flag.String("case", "", "print one case's stream as raw bytes (run in a fresh process)")
	corpus := flag.String("corpus", "", "also write each stream to this directory")
	flag.Parse()
	if *one != "" {
		b, err := encodeCase(*one)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		os.Stdout.Write(b)
		return
	}
	var out strings.Builder
	out.WriteString("// Generated by tests/tools/gob-golden; do not edit.\n")
	for _, c := range cases {
		b, err := exec.Command(os.Args[0], "-case", c.name).Output()
		if err != nil {
			fmt.Fprintln(os.Stderr, c.name, err)
			os.Exit(1)
		}
		fmt.Fprintf(&out, "GOLDEN_GOB(%s, \"%s\")\n", c.name, hex.EncodeToString(b))
		if *corpus != "" {
			if err := os.WriteFile(filepath.Join(*corpus, c.name), b, 0o644); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
		}
	}
	os.Stdout.WriteString(out.String())
}
