// C++ spellings for the Go programs that write golden tables as C++ source: the JSON table
// (tests/tools/api-json) and the formatting table (tests/tools/gofmt-golden). Each links this
// file as its own literal.go, in its package main.
package main

import (
	"fmt"
	"strings"
)

// lit spells s as a C++ string literal; octal escapes cannot run into the next character.
func lit(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch {
		case c == '"' || c == '\\':
			b.WriteByte('\\')
			b.WriteByte(c)
		case c >= 0x20 && c < 0x7f:
			b.WriteByte(c)
		default:
			fmt.Fprintf(&b, "\\%03o", c)
		}
	}
	b.WriteByte('"')
	return b.String()
}
