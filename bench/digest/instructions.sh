#!/usr/bin/env bash
# Instructions per digested byte, counted by callgrind (stable under load, unlike times): over the
# corpus as the digest benchmark digests it, and over each adversarial text.
#
#   bench/digest/instructions.sh [BENCH_BINARY]     (default build/bench/zr_bench_digest)
#   ROUNDS=N (corpus rounds, 20), ADVERSARIAL_BYTES=N (length of each adversarial text, 1 MiB)
#
# Prints a line per adversarial text, then BENCH digest instructions_per_byte (the corpus) and
# BENCH digest worst_instructions_per_byte (the most per byte among the adversarial texts).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/bench/zr_bench_digest}
rounds=${ROUNDS:-20}
adv=${ADVERSARIAL_BYTES:-1048576}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Prints "<instructions> <bytes>" for one counting run.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect="*$1*" "$bin" --instructions="$2" \
    >"$out/stdout" 2>"$out/stderr" || { cat "$out/stderr" >&2; exit 1; }
  echo "$(awk '/^totals:/ {print $2}' "$out/cg") $(awk '/^bytes/ {print $2}' "$out/stdout")"
}
read -r ci cb < <(count CountedCorpus "corpus,$rounds")
worst=0
for name in statements subqueries groups in_lists; do
  read -r ai ab < <(count CountedAdversarial "$name,$adv")
  per=$(awk -v i="$ai" -v b="$ab" 'BEGIN {printf "%.1f", i / b}')
  echo "adversarial $name: $per instructions per byte"
  worst=$(awk -v a="$worst" -v b="$per" 'BEGIN {print (b > a) ? b : a}')
done
awk -v i="$ci" -v b="$cb" 'BEGIN {printf "BENCH digest instructions_per_byte %.1f\n", i / b}'
echo "BENCH digest worst_instructions_per_byte $worst"
