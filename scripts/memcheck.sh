#!/usr/bin/env bash
# Runs the built Quenmar under valgrind's memcheck: the shipped example with
# each method, a short DASSL run with every command-line option, and the long
# runs of both methods (the example with stop time 500). Any invalid access, use of an uninitialised value or
# definite or indirect leak fails the check; so does a run that does not end
# with status 0.
#
#   scripts/memcheck.sh [path to Quenmar]     (default: build/Quenmar)
#
# Exit status: 0 every run clean; 1 a run had errors or failed, or the check
# could not start. valgrind's reports go to standard error.
set -uo pipefail
cd "$(dirname "$0")/.."

program="${1:-build/Quenmar}"
example="examples/Quenmar_init.txt"
[ -x "$program" ] || { echo "memcheck.sh: $program is not a built program (scripts/build.sh builds it)" >&2; exit 1; }
[ -r "$example" ] || { echo "memcheck.sh: $example cannot be read" >&2; exit 1; }
command -v valgrind >/dev/null 2>&1 || { echo "memcheck.sh: valgrind is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

work="$(mktemp -d)" || { echo "memcheck.sh: cannot create a temporary folder" >&2; exit 1; }
trap 'rm -rf -- "$work"' EXIT

# The example with its stop time (line 2) and method (line 4) replaced.
variant() { sed -e "2s/^[^ ]*/$2/" -e "4s/^[^ ]*/\"$3\"/" "$example" > "$work/$1"; }
variant euler.txt 5.0 euler
variant dassl.txt 5.0 dassl
variant long_euler.txt 500.0 euler
variant long_dassl.txt 500.0 dassl

valgrind_error=99
failed=0
# check <name> <arguments...>; the origins of uninitialised values are traced
# in the short runs only, where the cost does not matter.
origins=yes
check() {
  local name="$1"
  shift
  local started=$SECONDS status
  valgrind -q --tool=memcheck --error-exitcode=$valgrind_error --track-origins="$origins" \
    --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    "$program" "$@" > "$work/stdout.txt"
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "memcheck.sh: $name: clean ($((SECONDS - started)) s)"
  elif [ "$status" -eq $valgrind_error ]; then
    echo "memcheck.sh: $name: memcheck found errors (reported above)" >&2
    failed=1
  else
    echo "memcheck.sh: $name: the run ended with status $status" >&2
    failed=1
  fi
}

check "example, Euler method" -f "$work/euler.txt" -r "$work/euler.plt"
check "example, DASSL method" -f "$work/dassl.txt" -r "$work/dassl.plt"
check "example, DASSL method, every option" \
  -f "$work/dassl.txt" -r "$work/options.plt" -v -lv LOG_EVENTS,LOG_NONLIN_SYS -im newuoa
origins=no
check "long run, Euler method" -f "$work/long_euler.txt" -r "$work/long_euler.plt"
check "long run, DASSL method" -f "$work/long_dassl.txt" -r "$work/long_dassl.plt"
exit $failed
