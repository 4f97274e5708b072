// Command gob-bench times Go's encoding/gob on the link's sample record, for the C++ benchmark to
// compare with: nanoseconds per encoded record (definitions already sent) and per decoded record.
package main

import (
	"bytes"
	"encoding/gob"
	"flag"
	"fmt"
	"os"
	"strings"
	"time"
)

// The same record as the C++ benchmark's.
func sample() QuerySample {
	return QuerySample{Query: 0x1122334455667788, Database: "postgres", User: "app", Origin: "10.0.0.1:5000",
		ApplicationName: "psql", Host: 42, Ts: 1700000000, Latency: 0.0125,
		Text: []byte("SELECT " + strings.Repeat("col, ", 40) + "x FROM t WHERE id = $1"), ConnectionId: "c-1"}
}

func main() {
	n := flag.Int("n", 200000, "records per measurement")
	flag.Parse()
	s := sample()
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	if err := enc.Encode(s); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	start := time.Now()
	for i := 0; i < *n; i++ {
		buf.Reset()
		if err := enc.Encode(s); err != nil {
			os.Exit(1)
		}
	}
	encNs := float64(time.Since(start).Nanoseconds()) / float64(*n)

	var stream bytes.Buffer
	enc = gob.NewEncoder(&stream)
	for i := 0; i < *n; i++ {
		enc.Encode(s)
	}
	dec := gob.NewDecoder(bytes.NewReader(stream.Bytes()))
	start = time.Now()
	for i := 0; i < *n; i++ {
		var got QuerySample
		if err := dec.Decode(&got); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
	decNs := float64(time.Since(start).Nanoseconds()) / float64(*n)
	fmt.Printf("encode_ns %.1f\ndecode_ns %.1f\n", encNs, decNs)
}
