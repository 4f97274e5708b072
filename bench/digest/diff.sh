#!/usr/bin/env bash
# Compares the digester of this tree with that of an earlier commit over generated statements
# (bench/digest/digest_diff.cc) under every settings profile and many flag words.
#
#   bench/digest/diff.sh BASE_COMMIT [SEEDS [COUNT]]
#
# Builds digest_diff twice, here and over BASE_COMMIT's digester (the generator is this tree's in
# both), runs both for seeds 1..SEEDS with COUNT statements each, four at a time, and prints the
# first lines that differ. Exits 1 on any difference. Also compares the digest tool over the
# corpus with compare.py.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
base=${1:?usage: diff.sh BASE_COMMIT [SEEDS [COUNT]]}
seeds=${2:-4}
count=${3:-20000}
build=${BUILD:-$root/build}
work=${DIFF_WORK:-/tmp/zr-digest-diff-$(git -C "$root" rev-parse --short "$base")}
mkdir -p "$work/src"
if [ ! -f "$work/src/CMakeLists.txt" ]; then
  git -C "$root" archive "$base" | tar -x -C "$work/src"
fi
cp "$root/bench/digest/digest_diff.cc" "$root/bench/digest/CMakeLists.txt" "$work/src/bench/digest/"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A base whose digester settings are still process-wide globals.
globals=OFF
grep -q 'extern int64_t maxQueryLength' "$work/src/src/core/digest/settings.h" && globals=ON
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_DIGEST_DIFF_GLOBALS=$globals \
  "${launcher[@]}" >/dev/null
cmake --build "$work/build" -j 4 --target digest_diff digest >/dev/null
cmake --build "$build" -j 4 --target digest_diff digest >/dev/null

status=0
python3 "$root/bench/digest/compare.py" "$work/build/tests/tools/digest" "$build/tests/tools/digest" || status=1
run() {
  local s=$1
  "$work/build/bench/digest_diff" --seed="$s" --count="$count" >"$work/before.$s"
  "$build/bench/digest_diff" --seed="$s" --count="$count" >"$work/after.$s"
  if ! cmp -s "$work/before.$s" "$work/after.$s"; then
    echo "seed $s: differs"
    diff "$work/before.$s" "$work/after.$s" | head -6
    return 1
  fi
  echo "seed $s: $(wc -l <"$work/after.$s") statement-profile hashes equal"
}
export -f run
export work count build
seq 1 "$seeds" | xargs -P 4 -I{} bash -c 'run {}' || status=1
exit $status
