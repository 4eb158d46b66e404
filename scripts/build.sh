#!/usr/bin/env bash
# Configures and builds the program and its tests in build/ (or the folder
# given as the first argument, with any further CMake options after it).
# "--target NAME" among the options builds only that target, for example
# "scripts/build.sh build --target Quenmar" for the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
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
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release ${options[@]+"${options[@]}"} >/dev/null
cmake --build "$dir" -j "$(nproc)" ${targets[@]+"${targets[@]}"}
