#!/usr/bin/env bash
# Configures and builds one of the presets of CMakePresets.json:
#   release  (default) build/: the program with link-time and profile-guided
#            optimisation, the tests, the tools and the benchmarks
#   dev      build-dev/: everything plain, for a fast edit-build loop
#   asan     build-asan/: everything under the sanitizers
# Further words are CMake options for the configuration (-DNAME=VALUE), or
# "--target NAME" to build only that target, for example
# "scripts/build.sh release --target Quenmar" for the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
case "$preset" in
  release | dev | asan) ;;
  *) echo "build.sh: unknown preset '$preset' (release, dev or asan)" >&2; exit 2 ;;
esac
options=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ] && [ $# -gt 1 ]; then
    targets+=(--target "$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
cmake --preset "$preset" ${options[@]+"${options[@]}"} >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" ${targets[@]+"${targets[@]}"}
