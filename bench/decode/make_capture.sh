#!/usr/bin/env bash
# Writes a pgbench capture for the benchmarks: select-only and TPC-B-like transactions through the
# prepared and the simple protocol, at least 1,000,000 statements, captured with tcpdump on lo.
#   make_capture.sh OUT.pcap     (the server's port goes to OUT.pcap.port)
set -euo pipefail
out=$1
# Per client: select-only transactions are one statement, TPC-B-like ones seven.
per_client=${ZR_BENCH_TX_PER_CLIENT:-65000}
tpcb_per_client=${ZR_BENCH_TPCB_PER_CLIENT:-10000}
bin=/usr/lib/postgresql/15/bin
dir=$(mktemp -d /tmp/zr-decode-bench.XXXXXX)
chown postgres "$dir"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() {
  [[ -n "${tcpdump_pid:-}" ]] && kill "$tcpdump_pid" 2>/dev/null || true
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
runuser -u postgres -- "$bin/initdb" -D "$dir/data" -A trust -U postgres >/dev/null
cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
CONF
runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w start >/dev/null
pgbench -i -q -s 10 -h "$dir" -p "$port" -U postgres postgres >/dev/null 2>&1
tcpdump -i lo -B 262144 -U -n -w "$out.tmp" "tcp port $port" 2>"$dir/tcpdump.err" &
tcpdump_pid=$!
until grep -q listening "$dir/tcpdump.err"; do sleep 0.1; done
for mode in prepared simple; do
  PGSSLMODE=disable pgbench -n -S -M "$mode" -c 4 -j 4 -t "$per_client" -h 127.0.0.1 -p "$port" -U postgres postgres \
    >/dev/null 2>&1
  PGSSLMODE=disable pgbench -n -M "$mode" -c 4 -j 4 -t "$tpcb_per_client" -h 127.0.0.1 -p "$port" -U postgres postgres \
    >/dev/null 2>&1
done
sleep 2
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true
tcpdump_pid=
grep -E "captured|dropped" "$dir/tcpdump.err" >&2 || true
mv "$out.tmp" "$out"
echo "$port" >"$out.port"
