// Command api-json speaks the service's side of the API's JSON with Go's own encoding/json.
//
//	api-json golden            prints the golden table of the C++ JSON writer (every case written
//	                           by encoding/json, with its value spelled as a C++ expression); the
//	                           output is committed as src/api-client/json_golden_test.inc:
//	                           (cd tests/tools/api-json && go run . golden) > src/api-client/json_golden_test.inc
//	api-json check METHOD PATH FILE
//	                           decodes the request body in FILE (plain JSON, already gunzipped) as
//	                           the service reads the endpoint of METHOD and PATH: strictly, unknown
//	                           keys refused, nothing after the value; then writes the value again
//	                           and requires the same bytes (but for \ufffd, which Go writes raw). Prints "ok" and exits 0, or prints why
//	                           and exits 1.
package main

import (
	"zr/api-json/apiclient"

	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"math"
	"os"
	"reflect"
	"regexp"
	"sort"
	"strconv"
	"strings"
)

var out = bufio.NewWriter(os.Stdout)

// str spells s as a C++ text; one holding a NUL byte carries its length.
func cxxStr(s string) string {
	if strings.IndexByte(s, 0) >= 0 {
		return fmt.Sprintf("std::string(%s, %d)", lit(s), len(s))
	}
	return lit(s)
}

func cxxFloat(f float64) string {
	switch {
	case math.IsInf(f, 1):
		return "std::numeric_limits<double>::infinity()"
	case math.IsInf(f, -1):
		return "-std::numeric_limits<double>::infinity()"
	case math.IsNaN(f):
		return "std::numeric_limits<double>::quiet_NaN()"
	}
	// Hexadecimal: exactly this double.
	return strconv.FormatFloat(f, 'x', -1, 64)
}

func sortedKeys(m reflect.Value) []reflect.Value {
	keys := m.MapKeys()
	sort.Slice(keys, func(i, j int) bool { return keys[i].String() < keys[j].String() })
	return keys
}

// cxx spells v as a C++ expression of the matching record type (fields in declaration order).
func cxx(v reflect.Value) string {
	switch v.Kind() {
	case reflect.String:
		return cxxStr(v.String())
	case reflect.Bool:
		return strconv.FormatBool(v.Bool())
	case reflect.Int, reflect.Int64, reflect.Int32:
		return strconv.FormatInt(v.Int(), 10)
	case reflect.Uint64:
		return strconv.FormatUint(v.Uint(), 10) + "ULL"
	case reflect.Uint32, reflect.Uint:
		return strconv.FormatUint(v.Uint(), 10) + "U"
	case reflect.Float64:
		return cxxFloat(v.Float())
	case reflect.Pointer:
		if v.Type().Elem().Kind() == reflect.String {
			if v.IsNil() {
				return "std::nullopt"
			}
			return "std::optional<std::string>(" + cxxStr(v.Elem().String()) + ")"
		}
		return cxx(v.Elem())
	case reflect.Slice:
		parts := []string{}
		for i := 0; i < v.Len(); i++ {
			parts = append(parts, cxx(v.Index(i)))
		}
		return "{" + strings.Join(parts, ", ") + "}"
	case reflect.Map:
		// Query tags are optional: nil is absent.
		optional := v.Type() == reflect.TypeOf(map[string][]string(nil))
		if optional && v.IsNil() {
			return "std::nullopt"
		}
		parts := []string{}
		for _, k := range sortedKeys(v) {
			parts = append(parts, "{"+cxx(k)+", "+cxx(v.MapIndex(k))+"}")
		}
		s := "{" + strings.Join(parts, ", ") + "}"
		if optional {
			s = "api_client::QueryTags" + s
		}
		return s
	case reflect.Struct:
		parts := []string{}
		for i := 0; i < v.NumField(); i++ {
			parts = append(parts, cxx(v.Field(i)))
		}
		return "api_client::" + v.Type().Name() + "{" + strings.Join(parts, ", ") + "}"
	}
	panic("no C++ spelling for " + v.Type().String())
}

// want is what encoding/json writes for v: the JSON text, or "error: " and its error.
func want(v any) string {
	b, err := json.Marshal(v)
	if err != nil {
		return "error: " + err.Error()
	}
	return string(b)
}

func record(name string, v any) {
	fmt.Fprintf(out, "GOLDEN_RECORD(%s, %s, %s)\n", lit(name), lit(want(v)), cxx(reflect.ValueOf(v)))
}

func list(name string, v any) {
	rv := reflect.ValueOf(v)
	fmt.Fprintf(out, "GOLDEN_LIST(%s, %s, api_client::%s, %s)\n", lit(name), lit(want(v)), rv.Type().Elem().Name(),
		cxx(rv))
}

func profile(name string, b []byte) {
	fmt.Fprintf(out, "GOLDEN_BYTES(%s, %s, std::string(%s, %d))\n", lit(name), lit(want(b)), lit(string(b)), len(b))
}

// gosyntax is the list as Go's %#v prints it (the feature loop's log lines).
func gosyntax(name string, v []apiclient.AgentFeature) {
	fmt.Fprintf(out, "GOLDEN_GOSYNTAX(%s, %s, %s)\n", lit(name), lit(fmt.Sprintf("%#v", v)), cxx(reflect.ValueOf(v)))
}

// textMap is what Go makes of a configuration reply read into a map of texts.
func textMap(name, reply string) {
	var m map[string]string
	err := json.Unmarshal([]byte(reply), &m)
	errText := ""
	if err != nil {
		errText = err.Error()
		m = nil
	}
	fmt.Fprintf(out, "GOLDEN_TEXTMAP(%s, %s, %s, %s)\n", lit(name), lit(reply), lit(errText),
		"std::map<std::string, std::string>"+cxx(reflect.ValueOf(m)))
}

func str(s string) *string { return &s }

// Texts that Go escapes, or replaces, or keeps.
const (
	htmlText    = "a<b>&c \"q\" back\\slash"
	controls    = "\x00\x01\b\t\n\f\r\x1f\x7f end"
	invalidUTF8 = "bad \xff, overlong \xc0\x80, surrogate \xed\xa0\x80, cut \xe2\x82, four \xf4\x90\x80\x80, lone \x80"
	validUTF8   = "é ü € 𝄞 \ufffd sep\u2028para\u2029 end"
)

func golden() {
	fmt.Fprintln(out, "// Written by tests/tools/api-json (go run . golden) with Go's encoding/json. Do not edit.")

	record("checkin", apiclient.AgentStatus{Pid: 4242, Version: "1.2.3", Started: 1609459200, Sha: "0a1b2c3d", Ts: 1609459260,
		Tasks: []apiclient.AgentTaskStatus{{Name: "Pcap", Status: "OK", Ts: 1609459201},
			{Name: "sniffer.Run", Status: "Warn", Event: htmlText, Ts: 1609459202}}})
	record("checkin-no-tasks", apiclient.AgentStatus{Tasks: []apiclient.AgentTaskStatus{}})

	list("features", []apiclient.AgentFeature{
		{Name: "Query Metrics", Description: "On-host query metrics", State: "Ok", Severity: "info", Ts: 1609459200},
		{Name: "Query Samples", Description: "Query samples", State: "TemporaryFailure", Severity: "warn",
			StateExtra: "timeout", Attributes: map[string]string{"zeta": "last", "alpha": "first", "mid<": controls},
			Ts: 4294967295},
		{Name: "empty attributes", Attributes: map[string]string{}},
	})
	list("features-none", []apiclient.AgentFeature{})

	record("config", apiclient.ConfigData{Elems: map[string]*apiclient.ConfigElem{
		"log-level":   {Value: str("4"), Source: "cmdline"},
		"api-token":   {Value: str("secret"), Source: "environ", Sensitive: true},
		"absent":      {},
		"empty":       {Value: str("")},
		"html":        {Value: str(htmlText), Source: "api"},
		"bad-utf8":    {Value: str(invalidUTF8)},
		"Upper-First": {Value: str(validUTF8), Sensitive: true},
	}})
	record("config-empty", apiclient.ConfigData{Elems: map[string]*apiclient.ConfigElem{}})

	record("event-startup", apiclient.Event{Start: 1609459200, UUID: "00112233445566778899aabbccddeeff", Host: 42,
		Type: "Agent Startup", Group: "system", Level: "info", Message: "zr-pgsql-query starting version 1.2.3"})
	record("event-full", apiclient.Event{Start: 4294967295, UUID: "u", Host: math.MaxUint64, Type: "t", Category: "c",
		Group: "g", Metric: "m", Duration: 1.5, Level: "warn", Score: -2.25, Digest: 1<<53 + 1, Message: controls,
		Meta: invalidUTF8, Action: "a", Alert: 7, Internal: true, Resolved: true})
	for i, f := range []float64{0, math.Copysign(0, -1), 1e-6, 9.99e-7, 1e-7, 1.25e-10, 123456789.125, 1e20, 1e21,
		1.7976931348623157e308, 5e-324, 0.1, 100} {
		record(fmt.Sprintf("event-float-%d", i), apiclient.Event{Duration: f, Score: -f})
	}
	record("event-nan", apiclient.Event{Duration: math.NaN()})
	record("event-inf", apiclient.Event{Score: math.Inf(1)})
	record("event-digest-max", apiclient.Event{Digest: math.MaxUint64})

	list("queries", []apiclient.Query{
		{Id: 1<<53 + 1, Digest: "SELECT * FROM t WHERE a = ? AND b <> ?"},
		{Id: math.MaxUint64, Tags: map[string][]string{"z": {"1", "2"}, "a": {"x<y"}, "m": {}}},
		{Id: 0, Created: 1609459200, Type: "k", Digest: invalidUTF8, Tags: map[string][]string{}},
		{Id: 7, Digest: validUTF8},
		{Id: 8, Digest: controls},
	})
	list("queries-none", []apiclient.Query{})

	profile("profile-empty", []byte{})
	profile("profile-1", []byte{0xff})
	profile("profile-2", []byte{0xff, 0x00})
	profile("profile-3", []byte{0xff, 0x00, 'a'})
	profile("profile-7", []byte("pprof\x00\x01"))

	gosyntax("gosyntax-features", []apiclient.AgentFeature{
		{Name: "Query Metrics", Description: "On-host query metrics", State: "Ok", Severity: "info", Ts: 1609459215},
		{Name: "q\"s\n", Description: "\x01é\xff", State: "?", Severity: "?", StateExtra: "x",
			Attributes: map[string]string{"b": "2", "a": "1\t"}},
	})
	gosyntax("gosyntax-none", []apiclient.AgentFeature{})

	for i, reply := range []string{`{}`, `null`, `{"a":1}`, `{"max-conn":"123"}`, `{"b":"2","a":"1"}`,
		`{"a":null}`, `{"a":{}}`, `{"a":[]}`, `{"a":true}`, `[]`, `"text"`, `12`, `{"a":"\u00e9\n"}`} {
		textMap(fmt.Sprintf("config-reply-%d", i), reply)
	}
}

var (
	agentPath = regexp.MustCompile(`^(?:/v2)?/hosts/[0-9]+/agents/[^/]+/(checkin|features|config|config/current\?version=1|profiles/[^/?]+)$`)
)

// target is the value the service decodes the body of method and path into.
func target(method, path string) (any, error) {
	switch {
	case method == "POST" && (path == "/events" || path == "/v2/events"):
		return &apiclient.Event{}, nil
	case method == "PUT" && (path == "/queries" || path == "/v2/queries"):
		return &[]*apiclient.Query{}, nil
	}
	m := agentPath.FindStringSubmatch(path)
	if m == nil {
		return nil, fmt.Errorf("no endpoint %s %s", method, path)
	}
	switch {
	case method == "POST" && m[1] == "checkin":
		return &apiclient.AgentStatus{}, nil
	case method == "POST" && m[1] == "features":
		return &[]apiclient.AgentFeature{}, nil
	case method == "GET" && m[1] == "config":
		return &struct{}{}, nil
	case method == "PUT" && m[1] == "config/current?version=1":
		return &apiclient.ConfigData{}, nil
	case method == "POST" && strings.HasPrefix(m[1], "profiles/"):
		return &[]byte{}, nil
	}
	return nil, fmt.Errorf("no endpoint %s %s", method, path)
}

// rawReplacement is body with every \ufffd escape as the character itself: the writer escapes
// each invalid byte that way, and Go writes the character it reads back raw.
func rawReplacement(body []byte) []byte {
	var b []byte
	for i := 0; i < len(body); i++ {
		if body[i] == '\\' && i+1 < len(body) {
			if bytes.HasPrefix(body[i+1:], []byte("ufffd")) {
				b = append(b, "\uFFFD"...)
				i += 5
				continue
			}
			b = append(b, body[i], body[i+1])
			i++
			continue
		}
		b = append(b, body[i])
	}
	return b
}

func check(method, path, file string) error {
	body, err := os.ReadFile(file)
	if err != nil {
		return err
	}
	v, err := target(method, path)
	if err != nil {
		return err
	}
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		return fmt.Errorf("%s %s: %v", method, path, err)
	}
	if _, err := dec.Token(); err != io.EOF {
		return fmt.Errorf("%s %s: data after the value", method, path)
	}
	again, err := json.Marshal(v)
	if err != nil {
		return err
	}
	if !bytes.Equal(again, rawReplacement(body)) {
		return fmt.Errorf("%s %s: Go writes\n%s\nnot\n%s", method, path, again, body)
	}
	return nil
}

func main() {
	defer out.Flush()
	switch {
	case len(os.Args) == 2 && os.Args[1] == "golden":
		golden()
	case len(os.Args) == 5 && os.Args[1] == "check":
		if err := check(os.Args[2], os.Args[3], os.Args[4]); err != nil {
			fmt.Fprintln(out, err)
			out.Flush()
			os.Exit(1)
		}
		fmt.Fprintln(out, "ok")
	default:
		fmt.Fprintln(os.Stderr, "usage: api-json golden | api-json check METHOD PATH FILE")
		os.Exit(2)
	}
}
