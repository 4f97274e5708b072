#!/bin/sh
# Regenerates the gob golden streams with Go and compares them with the committed ones.
# Usage: check.sh <source dir> <scratch dir>. Exits 77 (skipped) when Go is not installed.
set -eu
src=$1
work=$2
if ! command -v go >/dev/null 2>&1; then
  echo "go not installed: skipped"
  exit 77
fi
mkdir -p "$work"
export GOCACHE="$work/go-cache" GOPATH="$work/go-path" GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local
cd "$src/tests/tools/gob-golden"
go run . >"$work/link_golden_test.inc"
diff -u "$src/src/agents/common/link_golden_test.inc" "$work/link_golden_test.inc"
