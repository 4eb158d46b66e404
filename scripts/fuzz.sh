#!/usr/bin/env bash
# Builds the libFuzzer target for the init-file reader with clang in
# build-fuzz/ and runs it for a bounded time on the seed corpus in
# fuzz/corpus/ (the seeds are copied; what the fuzzer adds stays in
# build-fuzz/corpus/). Every crashing, leaking or hanging input it finds is
# copied into tests/fixtures/fuzz/, where the regression test picks it up.
#
#   scripts/fuzz.sh             fuzz for FUZZ_SECONDS seconds (default 60)
#   scripts/fuzz.sh FILE...     run the target once on each FILE (to replay a find)
#
# Exit status: 0 nothing found; 1 the fuzzer found an input (listed on
# standard error) or could not be built.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: FUZZ_SECONDS must be a whole number of seconds, got '$seconds'" >&2; exit 1 ;;
esac

build=build-fuzz
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2 --target fuzz_init_reader >/dev/null
target="$build/fuzz_init_reader"

if [ $# -gt 0 ]; then
  exec "$target" -runs=1 "$@"
fi

mkdir -p "$build/corpus" "$build/artifacts" tests/fixtures/fuzz
cp fuzz/corpus/* "$build/corpus/"
rm -f "$build"/artifacts/*

status=0
"$target" "$build/corpus" \
  -dict=fuzz/init_file.dict -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 2>"$build/fuzz.log" || status=$?

found=0
for artifact in "$build"/artifacts/*; do
  [ -e "$artifact" ] || continue
  cp -- "$artifact" tests/fixtures/fuzz/
  echo "fuzz.sh: found $(basename -- "$artifact"), copied to tests/fixtures/fuzz/" >&2
  found=1
done
if [ "$found" -ne 0 ] || [ "$status" -ne 0 ]; then
  tail -n 60 "$build/fuzz.log" >&2
  echo "fuzz.sh: the fuzzer stopped with status $status (its whole log: $build/fuzz.log)" >&2
  exit 1
fi
echo "fuzz.sh: no crash, leak or hang in $seconds seconds ($(grep -c . "$build/fuzz.log") log lines in $build/fuzz.log)"
