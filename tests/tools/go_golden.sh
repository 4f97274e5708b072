#!/bin/sh
# Regenerates a golden table with the Go program that writes it and compares it with the
# committed one. Usage: go_golden.sh <source dir> <scratch dir> <program dir> <committed file>
# [program arguments], the two paths relative to the source dir. Exits 77 (skipped) when Go is
# not installed.
set -eu
src=$1
work=$2
program=$3
committed=$4
shift 4
if ! command -v go >/dev/null 2>&1; then
  echo "go not installed: skipped"
  exit 77
fi
mkdir -p "$work"
export GOCACHE="$work/go-cache" GOPATH="$work/go-path" GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local
out="$work/$(basename "$committed")"
cd "$src/$program"
go run . "$@" >"$out"
diff -u "$src/$committed" "$out"
