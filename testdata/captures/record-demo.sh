#!/usr/bin/env bash
# Records demo.pcap and demo.json: a PostgreSQL 15 server on loopback, pgbench in its three query
# modes, psql with COPY and a failing statement; the sidecar holds the binding
# and the server's pg_stat_statements rows. Run as root (tcpdump on lo, the server as postgres).
set -euo pipefail
cd "$(dirname "$0")"
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d /tmp/zr-demo-XXXXXX)
chown postgres "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
as_pg() { setpriv --reuid=postgres --regid=postgres --clear-groups -- "$@"; }
cleanup() {
  as_pg "$bin/pg_ctl" -D "$work/data" -m fast stop >/dev/null 2>&1 || true
  [ -n "${dump:-}" ] && kill "$dump" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
as_pg "$bin/initdb" -D "$work/data" -A trust -U postgres -E UTF8 --no-sync >/dev/null
as_pg "$bin/pg_ctl" -D "$work/data" -l "$work/log" -w \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $work -c shared_preload_libraries=pg_stat_statements -c ssl=off" \
  start >/dev/null
psql() { as_pg "$bin/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -v ON_ERROR_STOP=0 "$@"; }
psql -c "CREATE EXTENSION pg_stat_statements" >/dev/null
tcpdump -i lo -U -s 65535 -w "$work/demo.pcap" "tcp port $port" 2>/dev/null &
dump=$!
sleep 1  # tcpdump opens lo before the first packet is sent
psql -c "SELECT pg_stat_statements_reset()" >/dev/null
# Server-side data generation keeps the capture small; psql's \copy below is the COPY.
as_pg "$bin/pgbench" -h 127.0.0.1 -p "$port" -U postgres -i -I dtGvp -s 1 -q postgres >/dev/null 2>&1
psql -c "CREATE TABLE demo_copy (a int, b text)" >/dev/null
seq 1 200 | sed 's/$/\tdemo row/' | psql -c "\copy demo_copy FROM STDIN" >/dev/null
for mode in simple extended prepared; do
  as_pg "$bin/pgbench" -h 127.0.0.1 -p "$port" -U postgres -c 2 -t 100 -M "$mode" postgres >/dev/null
done
psql -c "SELECT * FROM no_such_table" >/dev/null 2>&1 || true
psql -c "SELECT count(*) FROM pgbench_accounts WHERE aid < 500" >/dev/null
psql -At -c "SELECT 'zr-demo-end'" >/dev/null
sleep 1
kill -INT "$dump"; wait "$dump" || true
dump=""
psql -At -c "SELECT json_build_object('binding', '127.0.0.1:$port', 'statements',
  (SELECT json_agg(json_build_object('queryid', queryid, 'calls', calls, 'rows', rows, 'query', query))
   FROM pg_stat_statements WHERE query NOT LIKE '%pg_stat_statements%'))" > demo.json
cp "$work/demo.pcap" demo.pcap
ls -l demo.pcap demo.json
