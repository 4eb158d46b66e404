#!/usr/bin/env bash
# Byte-for-byte references of the program's output.
#
#   scripts/golden.sh capture [QUENMAR]   writes the references into tests/fixtures/golden/
#   scripts/golden.sh check   [QUENMAR]   runs the same cases and compares byte for byte
#
# QUENMAR defaults to build/Quenmar. The cases: every shipped example
# (examples/*.txt) and every init file under tests/fixtures/input/ and
# tests/fixtures/fuzz/, each with -im simplex and with -im newuoa, and the
# default example once more with its event log (-lv LOG_EVENTS). For each
# case the result file, standard output, standard error and exit status are
# kept. Every run happens in an empty scratch folder with the init file copied
# in under its own name, so no message depends on where the repository lies.
# Capture references from the program as it was before a change that must
# not alter its output; check afterwards.
set -euo pipefail
export LC_ALL=C
repo="$(cd "$(dirname "$0")/.." && pwd)"
golden="$repo/tests/fixtures/golden"

usage() {
  echo "usage: scripts/golden.sh capture|check [QUENMAR]" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
mode="$1"
[ "$mode" = capture ] || [ "$mode" = check ] || usage
quenmar="$(realpath -- "${2:-$repo/build/Quenmar}")"
[ -x "$quenmar" ] || { echo "golden.sh: no program at $quenmar" >&2; exit 2; }

# Lines "name<TAB>init file<TAB>options", in a fixed order.
cases() {
  local file area base method
  for file in "$repo"/examples/*.txt "$repo"/tests/fixtures/input/*.txt "$repo"/tests/fixtures/fuzz/*.txt; do
    [ -f "$file" ] || continue
    area="$(basename -- "$(dirname -- "$file")")"
    base="$(basename -- "$file" .txt)"
    for method in simplex newuoa; do
      printf '%s\t%s\t%s\n' "$area.$base.$method" "$file" "-im $method"
    done
  done
  printf '%s\t%s\t%s\n' "examples.Quenmar_init.log_events" "$repo/examples/Quenmar_init.txt" "-lv LOG_EVENTS"
}

# Runs one case into folder out: result.plt (when written), stdout, stderr, status.
run_case() {
  local init="$1" options="$2" out="$3" scratch status
  scratch="$(mktemp -d)"
  cp -- "$init" "$scratch/"
  status=0
  # shellcheck disable=SC2086  # the options are words
  (cd "$scratch" && "$quenmar" -f "$(basename -- "$init")" -r result.plt $options >stdout 2>stderr) || status=$?
  mkdir -p "$out"
  echo "$status" >"$out/status"
  mv "$scratch/stdout" "$scratch/stderr" "$out/"
  if [ -f "$scratch/result.plt" ]; then mv "$scratch/result.plt" "$out/"; fi
  rm -rf -- "$scratch"
}

if [ "$mode" = capture ]; then
  rm -rf -- "$golden"
  mkdir -p "$golden"
  count=0
  while IFS=$'\t' read -r name init options; do
    run_case "$init" "$options" "$golden/$name"
    count=$((count + 1))
  done < <(cases)
  echo "golden.sh: captured $count cases from $quenmar into tests/fixtures/golden/ ($(du -sh "$golden" | cut -f1))"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
failed=0
count=0
while IFS=$'\t' read -r name init options; do
  count=$((count + 1))
  if [ ! -d "$golden/$name" ]; then
    echo "golden.sh: no reference for $name (capture them with scripts/golden.sh capture from the program before the change)" >&2
    failed=$((failed + 1))
    continue
  fi
  run_case "$init" "$options" "$work/$name"
  for part in status stdout stderr result.plt; do
    if [ ! -e "$golden/$name/$part" ] && [ ! -e "$work/$name/$part" ]; then continue; fi
    if ! cmp -s -- "$golden/$name/$part" "$work/$name/$part"; then
      echo "golden.sh: $name: $part differs from the reference ($(basename -- "$init") $options)" >&2
      diff -- "$golden/$name/$part" "$work/$name/$part" 2>&1 | head -n 6 >&2 || true
      failed=$((failed + 1))
    fi
  done
done < <(cases)
# A reference whose case no longer exists would otherwise go unnoticed.
names="$(cases | cut -f1)"
for dir in "$golden"/*/; do
  name="$(basename -- "$dir")"
  if ! grep -qxF -- "$name" <<<"$names"; then
    echo "golden.sh: reference $name belongs to no case" >&2
    failed=$((failed + 1))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "golden.sh: $failed differences in $count cases" >&2
  exit 1
fi
echo "golden.sh: $count cases byte-identical"
