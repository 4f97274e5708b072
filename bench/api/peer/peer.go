// The bench's Go peers: an HTTPS server for the API client, Go's own net/http client doing the same
// check-in POSTs, and Go's encoding/json + compress/gzip on the same digest upload.
//
//	peer server CERT KEY [close]        prints its port; answers 200 with no body ("close": and closes)
//	peer client URL N CALLERS CA BODY   N POSTs of the gzip body in BODY by CALLERS goroutines; prints requests/s
//	peer body N                         JSON + gzip of a 500-digest upload N times; prints JSON MB/s
package main

import (
	"zr/api-json/apiclient"

	"bytes"
	"compress/gzip"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"
)

// The upload's records, as the service reads them.
type Query = apiclient.Query

func digests() []Query {
	qs := make([]Query, 500)
	for i := range qs {
		qs[i] = Query{Id: uint64(i)*2654435761 + 1, Digest: fmt.Sprintf("SELECT a, b, c FROM table_%d WHERE id = $1 AND name <> $2 ORDER BY created_at DESC LIMIT $3", i)}
	}
	return qs
}

func main() {
	switch os.Args[1] {
	case "server":
		closeEach := len(os.Args) > 4 && os.Args[4] == "close"
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			panic(err)
		}
		fmt.Println(ln.Addr().(*net.TCPAddr).Port)
		h := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			io.Copy(io.Discard, r.Body)
			if closeEach {
				w.Header().Set("Connection", "close")
			}
			w.WriteHeader(200)
		})
		srv := &http.Server{Handler: h}
		panic(srv.ServeTLS(ln, os.Args[2], os.Args[3]))
	case "client":
		url := os.Args[2]
		n, _ := strconv.Atoi(os.Args[3])
		callers, _ := strconv.Atoi(os.Args[4])
		pem, _ := os.ReadFile(os.Args[5])
		body, _ := os.ReadFile(os.Args[6])
		pool := x509.NewCertPool()
		pool.AppendCertsFromPEM(pem)
		tr := &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool}, MaxIdleConnsPerHost: callers}
		c := &http.Client{Transport: tr, Timeout: 60 * time.Second}
		post := func() {
			req, _ := http.NewRequest("POST", url, bytes.NewReader(body))
			req.Header.Set("Content-Type", "application/json")
			req.Header.Set("Content-Encoding", "gzip")
			resp, err := c.Do(req)
			if err != nil {
				panic(err)
			}
			io.Copy(io.Discard, resp.Body)
			resp.Body.Close()
		}
		for i := 0; i < callers; i++ {
			post()
		}
		var wg sync.WaitGroup
		start := time.Now()
		for i := 0; i < callers; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for j := 0; j < n/callers; j++ {
					post()
				}
			}()
		}
		wg.Wait()
		fmt.Printf("%.1f\n", float64(n/callers*callers)/time.Since(start).Seconds())
	case "body":
		n, _ := strconv.Atoi(os.Args[2])
		qs := digests()
		total := 0
		start := time.Now()
		for i := 0; i < n; i++ {
			var js bytes.Buffer
			if err := json.NewEncoder(&js).Encode(qs); err != nil {
				panic(err)
			}
			var z bytes.Buffer
			// A new writer per body, as a request makes one; DefaultCompression is flate level 6.
			w, _ := gzip.NewWriterLevel(&z, gzip.DefaultCompression)
			w.Write(js.Bytes())
			w.Close()
			total += js.Len()
		}
		fmt.Printf("%.3f\n", float64(total)/1e6/time.Since(start).Seconds())
	}
}
