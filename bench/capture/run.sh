#!/usr/bin/env bash
# Makes a large capture of pgbench traffic (at least MIN_PACKETS packets, default 1,000,000)
# against a PostgreSQL server of its own on 127.0.0.1, then runs the capture benchmark over it:
# the sniffer's path and a plain libpcap read loop on the same file, and the sniffer on a perturbed
# copy of it, in one run.
#
#   bench/capture/run.sh            (BUILD=build by default; as root, for tcpdump on lo)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
bench=$build/bench/zr_bench_capture
perturb=$build/tests/tools/perturb
min_packets=${MIN_PACKETS:-1000000}
pgbin=/usr/lib/postgresql/15/bin
[ -x "$bench" ] && [ -x "$perturb" ] || { echo "build $bench and $perturb first" >&2; exit 1; }

work=$(mktemp -d /tmp/zr-capture-bench-XXXXXX)
tcpdump_pid=""
cleanup() {
  [ -n "$tcpdump_pid" ] && kill "$tcpdump_pid" 2>/dev/null && wait "$tcpdump_pid" 2>/dev/null
  [ -f "$work/data/postmaster.pid" ] && as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
[ "$(id -u)" -eq 0 ] && chown postgres "$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
as_pg "$pgbin/initdb" -D "$work/data" -A trust -U postgres --no-sync >/dev/null
as_pg "$pgbin/pg_ctl" -D "$work/data" -l "$work/log" -w start \
  -o "-p $port -k $work -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off" >/dev/null
pgb() { pgbench -h 127.0.0.1 -p "$port" -U postgres "$@" postgres; }
pgb -i -s 10 -q >/dev/null 2>&1

cap=$work/pgbench.pcap
tcpdump -i lo -U -s 0 -B 65536 -n -Z root -w "$cap" "tcp port $port" 2>"$work/tcpdump.log" &
tcpdump_pid=$!
for _ in $(seq 200); do grep -q "listening on" "$work/tcpdump.log" && break; sleep 0.05; done

# Records in a pcap file (a record still being written is not counted).
count() {
  python3 - "$1" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    f.read(24)
    n = 0
    while True:
        h = f.read(16)
        if len(h) < 16:
            break
        incl = struct.unpack("<IIII", h)[2]
        if len(f.read(incl)) < incl:
            break
        n += 1
print(n)
PY
}
# Rounds of the three query protocols until the capture is large enough (bounded).
for round in $(seq 20); do
  for mode in simple extended prepared; do
    pgb -c 8 -j 4 -t 2500 -M "$mode" >/dev/null 2>&1
  done
  [ "$(count "$cap")" -ge "$min_packets" ] && break
done
# Everything before the marker is in the file once the marker is.
marker="zr-capture-bench-end"
psql -X -q -h 127.0.0.1 -p "$port" -U postgres -c "SELECT '$marker'" postgres >/dev/null
for _ in $(seq 600); do grep -aq "$marker" "$cap" && break; sleep 0.05; done
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true
tcpdump_pid=""
packets=$(count "$cap")
echo "capture: $packets packets, $(du -h "$cap" | cut -f1)" >&2
[ "$packets" -ge "$min_packets" ] || { echo "capture too small: $packets packets" >&2; exit 1; }

# A perturbed copy (repeats, swaps, stale resends, resent SYNs, splits, merges) of the same traffic.
"$perturb" --seed=1 --binding="127.0.0.1:$port" "$cap" "$work/perturbed.pcap" >&2

taskset -c 0 "$bench" --capture="$cap" --perturbed="$work/perturbed.pcap" --binding="127.0.0.1:$port" "$@"
