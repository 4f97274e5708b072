// Command gofmt-golden prints the golden table of platform/gofmt: every case is rendered by Go's
// own fmt, strconv and time packages and written as a C++ macro row, with the arguments spelled
// as C++ expressions. The output is committed as src/platform/gofmt/golden_test.inc:
//
//	(cd tests/tools/gofmt-golden && go run .) > src/platform/gofmt/golden_test.inc
//
// Rows:
//
//	GOLDEN_SPRINTF(want, format, args...)   fmt.Sprintf(format, args...)
//	GOLDEN_SPRINT(want, args...)            fmt.Sprint(args...)
//	GOLDEN_SPRINTLN(want, args...)          fmt.Sprintln(args...)
//	GOLDEN_DURATION(nanoseconds, text)      time.Duration(nanoseconds).String()
//	GOLDEN_PARSE(text, nanoseconds, error)  time.ParseDuration(text); error "" when it succeeds
//	GOLDEN_FLOAT(value, fmt, prec, bits, want)  strconv.FormatFloat
//	GOLDEN_QUOTE(text, quote, ascii)        strconv.Quote, strconv.QuoteToASCII
package main

import (
	"bufio"
	"errors"
	"fmt"
	"math"
	"os"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"time"
)

// cx is an argument whose C++ spelling is given, for values the automatic spelling cannot pick
// (hash maps, C++ types with String(), optionals, smart pointers).
type cx struct {
	cxx string
	v   any
}

// point mirrors the C++ test's Point, which has String() const.
type point struct{ x, y int }

func (p point) String() string { return fmt.Sprintf("(%d,%d)", p.x, p.y) }

var out = bufio.NewWriter(os.Stdout)

func cxxFloat(f float64, bits int) string {
	suffix := ""
	typ := "double"
	if bits == 32 {
		suffix = "f"
		typ = "float"
	}
	switch {
	case math.IsInf(f, 1):
		return "std::numeric_limits<" + typ + ">::infinity()"
	case math.IsInf(f, -1):
		return "-std::numeric_limits<" + typ + ">::infinity()"
	case math.IsNaN(f):
		return "std::numeric_limits<" + typ + ">::quiet_NaN()"
	}
	s := strconv.FormatFloat(f, 'g', -1, bits)
	if !strings.ContainsAny(s, ".e") {
		s += ".0"
	}
	return s + suffix
}

func cxxType(t reflect.Type) string {
	if t == reflect.TypeOf(time.Duration(0)) {
		return "std::chrono::nanoseconds"
	}
	switch t.Kind() {
	case reflect.Bool:
		return "bool"
	case reflect.Int:
		return "int"
	case reflect.Int8:
		return "int8_t"
	case reflect.Int16:
		return "int16_t"
	case reflect.Int32:
		return "char32_t"
	case reflect.Int64:
		return "int64_t"
	case reflect.Uint:
		return "unsigned"
	case reflect.Uint8:
		return "uint8_t"
	case reflect.Uint16:
		return "uint16_t"
	case reflect.Uint64:
		return "uint64_t"
	case reflect.Float32:
		return "float"
	case reflect.Float64:
		return "double"
	case reflect.String:
		return "std::string"
	case reflect.Slice:
		return "std::vector<" + cxxType(t.Elem()) + ">"
	case reflect.Map:
		return "std::map<" + cxxType(t.Key()) + ", " + cxxType(t.Elem()) + ">"
	}
	panic("no C++ type for " + t.String())
}

func cxxValue(v reflect.Value, top bool) string {
	t := v.Type()
	if t == reflect.TypeOf(time.Duration(0)) {
		return "std::chrono::nanoseconds(" + cxxInt64(v.Int()) + ")"
	}
	switch t.Kind() {
	case reflect.Bool:
		return strconv.FormatBool(v.Bool())
	case reflect.Int:
		return strconv.FormatInt(v.Int(), 10)
	case reflect.Int64:
		return "int64_t{" + cxxInt64(v.Int()) + "}"
	case reflect.Int8, reflect.Int16, reflect.Int32:
		return cxxType(t) + "(" + strconv.FormatInt(v.Int(), 10) + ")"
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint64:
		return cxxType(t) + "{" + strconv.FormatUint(v.Uint(), 10) + "u}"
	case reflect.Float32:
		return cxxFloat(v.Float(), 32)
	case reflect.Float64:
		return cxxFloat(v.Float(), 64)
	case reflect.String:
		s := v.String()
		switch {
		case strings.IndexByte(s, 0) >= 0 && top:
			return fmt.Sprintf("std::string_view(%s, %d)", lit(s), len(s))
		case strings.IndexByte(s, 0) >= 0:
			return fmt.Sprintf("std::string(%s, %d)", lit(s), len(s))
		case top:
			return lit(s)
		}
		return "std::string(" + lit(s) + ")"
	case reflect.Slice:
		var parts []string
		for i := 0; i < v.Len(); i++ {
			parts = append(parts, cxxValue(v.Index(i), false))
		}
		return cxxType(t) + "{" + strings.Join(parts, ", ") + "}"
	case reflect.Map:
		keys := v.MapKeys()
		sort.Slice(keys, func(i, j int) bool { return fmt.Sprint(keys[i]) < fmt.Sprint(keys[j]) })
		var parts []string
		for _, k := range keys {
			parts = append(parts, "{"+cxxValue(k, false)+", "+cxxValue(v.MapIndex(k), false)+"}")
		}
		return cxxType(t) + "{" + strings.Join(parts, ", ") + "}"
	}
	panic("no C++ value for " + t.String())
}

func cxxInt64(i int64) string {
	if i == math.MinInt64 {
		return "std::numeric_limits<int64_t>::min()"
	}
	return strconv.FormatInt(i, 10)
}

func cxxArg(a any) string {
	switch a := a.(type) {
	case cx:
		return a.cxx
	case nil:
		return "nullptr"
	case error:
		return "zr::Error(" + lit(a.Error()) + ")"
	}
	return cxxValue(reflect.ValueOf(a), true)
}

func goArgs(args []any) []any {
	g := make([]any, len(args))
	for i, a := range args {
		if c, ok := a.(cx); ok {
			g[i] = c.v
		} else {
			g[i] = a
		}
	}
	return g
}

func row(macro string, fields []string, args []any) {
	for _, a := range args {
		fields = append(fields, cxxArg(a))
	}
	fmt.Fprintf(out, "%s(%s)\n", macro, strings.Join(fields, ", "))
}

func sprintf(format string, args ...any) {
	row("GOLDEN_SPRINTF", []string{lit(fmt.Sprintf(format, goArgs(args)...)), lit(format)}, args)
}

func sprint(args ...any) { row("GOLDEN_SPRINT", []string{lit(fmt.Sprint(goArgs(args)...))}, args) }

func sprintln(args ...any) {
	row("GOLDEN_SPRINTLN", []string{lit(fmt.Sprintln(goArgs(args)...))}, args)
}

var trickyStrings = []string{
	"", "plain", "tab\there", "\a\b\f\n\r\t\v", `quote " and \ backslash`, "\x00\x01\x1f\x7f",
	"héllo wörld", "日本語", "☺\u263a", "\u00a0nbsp", "\u00adsoft", "\u200bzero-width", "\u2028\u2029",
	"\ufeffbom", "\U0001F600 emoji", "\U000E0001 tag", "\uFFFD replacement", "\xff", "bad \xc3\x28 seq",
	"\xe2\x82 cut", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80 too big", "\xc0\xaf overlong", "back`tick",
	"\U0010FFFF last", "a\u0301 combining",
}

func main() {
	fmt.Fprintln(out, "// Generated by tests/tools/gofmt-golden (Go's fmt, strconv and time); do not edit.")
	fmt.Fprintln(out, "// (cd tests/tools/gofmt-golden && go run .) > src/platform/gofmt/golden_test.inc")

	// Verbs, flags, widths and precisions on the basic kinds.
	sprintf("%s %d %t %v", "hi", 42, true, false)
	sprintf("[%5d] [%-5d] [%05d] [%+d] [% d] [%05d] [%+05d] [%.3d] [%6.3d] [%-06d]", 7, 7, 7, 7, 7, -7, 7, 7, -7, 7)
	sprintf("%x %X %#x %#X %o %#o %O %b %#b %x %.0d|%5.0d|", 255, 255, 255, 255, 8, 8, 8, 5, 5, -255, 0, 0)
	sprintf("%d %d %d %d %v", int8(-128), int16(-32768), int64(math.MinInt64), uint64(math.MaxUint64), uint8(200))
	sprintf("%c %c %c %q %q %q %+q %#q %U %#U %c", 'x', 0x263a, -1, 'x', '\n', 0x1F600, 0x263a, 'y', 0x263a, 0x263a, 0x110000)
	sprintf("[%10s] [%-10s] [%05s] [%.2s] [%5.1s] [%.0s] [%7s]", "abc", "abc", "ab", "héllo", "héllo", "x", "日本")
	sprintf("%x %X % x %#x %# x %8x %-8x| %.2x %x", "hi", "hi", "abc", "hi", "hi", "hi", "hi", "abcd", "")
	sprintf("%q %+q %#q %#q %10q %-10q| %.3q", "héllo\n", "héllo", "raw", "a`b", "x", "x", "abcdef")
	sprintf("%t %5t %-6t|", true, false, true)
	sprintf("%f %.2f %8.3f %-8.2f| %08.3f %+.1f % .2f %.0f %.0f %.0f", math.Pi, math.Pi, math.Pi, math.Pi, -math.Pi, math.Pi, math.Pi, 0.5, 1.5, 2.5)
	sprintf("%e %.2e %E %.0e %g %G %.3g %.10g %g %g", 123456.789, 123456.789, 123456.789, 5.5, 123456.789, 1e-7, 123456.789, 1.0/3, 1e21, 1e20)
	sprintf("%#g %#.3g %#e %#.0f %#.0e %#g %#.4g", 1.0, 2.0, 3.0, 4.0, 5.0, 1e6, 0.0001)
	sprintf("%v %v %v %v %v %v", math.Inf(1), math.Inf(-1), math.NaN(), -0.0, float32(0.1), float32(16777216))
	sprintf("[%5v] [%-6v] [%06v] [%+v] [% v] [%+.1e] [%08.2f] [%+08.2f] [%x]", math.Inf(1), math.NaN(), math.Inf(-1), math.NaN(), math.NaN(), math.Inf(1), -1.5, 1.5, 1.5)
	sprintf("%6.2f|%-8.3e|%+g|% g", 3.14159, 314.159, 2.5, 2.5)
	sprintf("%x %X %.2x %#x %#.1x %b %b %010x %+x %08b", 1.0, -0.1, 1.0/3, 1.0, 2.0, 1.0, float32(1.0), 1.5, 1.5, 0.0)
	sprintf("%d%% %%%s %5%", 50, "x")
	sprintf("%+v|%+v|%+d|% v|%+v|%#v|%#x|%# x", 1.5, 3, 3, 3, []int{1, -2}, "s", []byte("ab"), "ab")
	sprintf("%6.2v|%.3v|%10.4v|%x|%X|%o|%c|%U", 3.14159, "abcdef", 3.14159, int64(-1), uint8(255), -8, 'é', -1)
	sprintf("%08.3d|%+.0d|%-8x|%5t|%05t|%-05d|%05v", 5, 0, 255, true, true, 3, "ab")
	for _, f := range []float64{0, 1, -1, 0.1, 0.5, 1.0 / 3, 2.0 / 3, 100, 1e5, 123456, 999999, 1e6, 1234567, 1e20, 1e21, 1e22,
		1e100, 1.7976931348623157e308, 1e-4, 1.5e-4, 1e-5, 1.5e-5, 1e-7, 2.2250738585072014e-308, 5e-324, 12345.6789,
		-98765.4321e-12, 9.999999, 99.5} {
		sprintf("%v|%v", f, float32(f))
	}

	// Wrong verbs, argument counts and indexes.
	sprintf("%d", "hi")
	sprintf("%s %t %z %d %x", 5, 5, 3.5, true, 2.5)
	sprintf("%5s|%-5d|%05s", 12, "ab", false)
	sprintf("%d %s")
	sprintf("%v")
	sprintf("no verbs", 3, "x", nil, 1.5, true)
	sprintf("%d", 1, 2)
	sprintf("%")
	sprintf("%d %", 1)
	sprintf("%-")
	sprintf("%[2]d %[1]d", 1, 2)
	sprintf("%[3]d %d", 1, 2)
	sprintf("%[1]d %[1]x %d", 10, 20)
	sprintf("%[0]d %[x]d %[2]", 1, 2)
	sprintf("%*d|%-*d|%.*f|%*s", 5, 1, 4, 2, 2, math.Pi, -6, "ab")
	sprintf("%*d", "x", 1)
	sprintf("%.*d", -1, 7)
	sprintf("%d %s %v %q %x", nil, nil, nil, nil, nil)
	sprintf("%T %T %T %T %T %T %T %T %T", 1, "s", 1.5, true, nil, []int{}, map[string]int{}, time.Second, int64(1))
	sprintf("%!", 1)
	sprintf("%ü", 1)

	// Lists, maps, nil, errors, Stringers, durations.
	sprintf("%v %v %v %v", []int{1, 2, 3}, []string{"a", "b c"}, []float64{0.5, 1e21, 1e-7}, []int{})
	sprintf("%d %x %q %s %5d %-3v|", []int{10, 11}, []int{10, 255}, []string{"a", "b\n"}, []string{"x", "y"}, []int{1, 22}, []int{1, 2})
	sprintf("%v %v", [][]int{{1}, {2, 3}, {}}, []bool{true, false})
	sprintf("%v %d %s %x %X % x %q %o", []byte("hi"), []byte("hi"), []byte("hi"), []byte("hi\xff"), []byte("hi"), []byte("hi"), []byte("hi"), []byte{8, 9})
	sprintf("%t", []byte{1})
	sprintf("%v %v %v", map[string]int{"b": 2, "a": 1, "c": 3}, map[string][]int{"x": {1, 2}}, map[string]int{})
	sprintf("%v %d", cx{"std::unordered_map<int, std::string>{{10, \"ten\"}, {-1, \"minus\"}, {2, \"two\"}}", map[int]string{10: "ten", -1: "minus", 2: "two"}},
		cx{"std::unordered_map<std::string, int>{{\"b\", 2}, {\"a\", 1}}", map[string]int{"b": 2, "a": 1}})
	sprintf("%v %s %q %x %d", errors.New("boom"), errors.New("boom"), errors.New("boom"), errors.New("hi"), errors.New("x"))
	sprintf("%v %s %q %10v|%-10s|", cx{"Point{1, 2}", point{1, 2}}, cx{"Point{3, 4}", point{3, 4}}, cx{"Point{5, 6}", point{5, 6}},
		cx{"Point{1, 2}", point{1, 2}}, cx{"Point{1, 2}", point{1, 2}})
	sprintf("%v %v", cx{"std::vector<Point>{{1, 2}, {3, 4}}", []point{{1, 2}, {3, 4}}},
		cx{"std::map<std::string, Point>{{\"p\", {0, 0}}}", map[string]point{"p": {0, 0}}})
	sprintf("%v %s %v %v", cx{"std::shared_ptr<Point>()", (*point)(nil)}, cx{"static_cast<const Point*>(nullptr)", (*point)(nil)},
		cx{"std::optional<int>()", (*int)(nil)}, cx{"std::optional<int>(5)", 5})
	sprintf("%v %v", cx{"std::make_shared<std::vector<int>>(std::vector<int>{1, 2})", &[]int{1, 2}},
		cx{"std::make_unique<std::map<std::string, int>>(std::map<std::string, int>{{\"k\", 1}})", &map[string]int{"k": 1}})
	sprintf("%v %s %d %q %8v|%-8v|", 1500*time.Millisecond, 2*time.Minute, time.Second, time.Millisecond, time.Second, time.Second)
	sprintf("%v %v", []time.Duration{time.Second, 2 * time.Millisecond}, map[string]time.Duration{"a": time.Minute})
	sprintf("%v", cx{"std::chrono::milliseconds(1500)", 1500 * time.Millisecond})
	sprintf("%v %v", cx{"std::chrono::hours(25)", 25 * time.Hour}, cx{"std::chrono::duration<double>(0.25)", 250 * time.Millisecond})

	// Go's Print spacing: a blank between operands when neither is a string.
	sprint("a", "b", 1, 2, "c", 3.5, true, nil)
	sprint(1, 2, 3)
	sprint("x", []int{1}, []int{2}, errors.New("e"), 4)
	sprint()
	sprintln("a", "b", 1, 2, "c", 3.5, true, nil)
	sprintln()
	sprintln(time.Second, []string{"a"}, map[string]int{"k": 1})

	// Quoting.
	for _, s := range trickyStrings {
		fmt.Fprintf(out, "GOLDEN_QUOTE(%s, %s, %s)\n", cxxArg(s), lit(strconv.Quote(s)), lit(strconv.QuoteToASCII(s)))
		sprintf("%q|%+q|%#q|%x|% X|%s|%10.3s|%v", s, s, s, s, s, s, s, []string{s})
	}

	// Durations both directions.
	const maxD, minD = time.Duration(math.MaxInt64), time.Duration(math.MinInt64)
	for _, d := range []time.Duration{0, 1, 999, 1000, 1001, 1500, 999999, 1000000, 1500000, 999999999, time.Second,
		1500 * time.Millisecond, 59*time.Second + 999999999, time.Minute, 61 * time.Second, 3599 * time.Second, time.Hour,
		time.Hour + 2*time.Minute + 3500*time.Millisecond, 100 * time.Hour, 8*time.Minute + 1, maxD, minD, -1, -1500,
		-90 * time.Minute, 350 * time.Millisecond, time.Microsecond, 2200 * time.Microsecond} {
		fmt.Fprintf(out, "GOLDEN_DURATION(%s, %s)\n", cxxInt64(int64(d)), lit(d.String()))
	}
	for _, s := range []string{"0", "5s", "30s", "1478s", "-5s", "+5s", "-0", "+0", "5.0s", "5.6s", "5.s", ".5s", "1.0s", "1.00s",
		"1.004s", "1.0040s", "100.00100s", "10ns", "11us", "12µs", "12μs", "13ms", "14s", "15m", "16h", "3h30m", "10.5s4m",
		"-2m3.4s", "1h2m3s4ms5us6ns", "39h9m14.425s", "52763797000ns", "0.3333333333333333333h", "9007199254740993ns",
		"9223372036854775807ns", "9223372036854775.807us", "9223372036s854ms775us807ns", "-9223372036854775808ns",
		"-9223372036854775.808us", "0.100000000000000000000h", "0.830103483285477580700h",
		"", "3", "-", "s", ".", "-.", ".s", "+.s", "1d", "1x", "3000000h", "9223372036854775808ns", "9223372036854775807.9ns",
		"-9223372036854775809ns", "1\xffs", "x\"y", "1.5", "1h1", "1e3s", " 1s", "1s ", "12345678901234567890ns"} {
		d, err := time.ParseDuration(s)
		e := ""
		if err != nil {
			e = err.Error()
		}
		fmt.Fprintf(out, "GOLDEN_PARSE(%s, %s, %s)\n", cxxArg(s), cxxInt64(int64(d)), lit(e))
	}

	// strconv.FormatFloat across magnitudes, formats and precisions.
	values := []float64{0, math.Copysign(0, -1), 1, -1, 0.1, 1.0 / 3, 2.0 / 3, 0.5, 2.5, 1.005, 9.5, 99.5, 123.456, 1e-4, 1e-5,
		1e-7, 123456, 1234567, 1e20, 1e21, 1e23, 1e100, 1.7976931348623157e308, 2.2250738585072014e-308, 5e-324,
		math.Inf(1), math.Inf(-1), math.NaN()}
	type ff struct {
		fmt  byte
		prec int
	}
	forms := []ff{{'e', -1}, {'e', 0}, {'e', 3}, {'e', 17}, {'f', -1}, {'f', 0}, {'f', 2}, {'f', 6}, {'g', -1}, {'g', 0},
		{'g', 1}, {'g', 3}, {'g', 6}, {'g', 17}, {'E', 4}, {'G', 2}, {'x', -1}, {'x', 0}, {'x', 3}, {'X', 1}, {'b', -1}}
	for _, v := range values {
		for _, f := range forms {
			for _, bits := range []int{64, 32} {
				x := v
				if bits == 32 {
					if f.prec >= 0 || math.Abs(v) > math.MaxFloat32 {
						continue // the fixed-precision forms print float32s as their float64 values
					}
					x = float64(float32(v))
				}
				fmt.Fprintf(out, "GOLDEN_FLOAT(%s, '%c', %d, %d, %s)\n", cxxFloat(x, bits), f.fmt, f.prec, bits,
					lit(strconv.FormatFloat(x, f.fmt, f.prec, bits)))
			}
		}
	}
	out.Flush()
}
