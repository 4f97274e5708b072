#!/bin/sh
# Regenerates the JSON golden table with Go and compares it with the committed one.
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
cd "$src/tests/tools/api-json"
go run . golden >"$work/json_golden_test.inc"
diff -u "$src/src/api-client/json_golden_test.inc" "$work/json_golden_test.inc"
