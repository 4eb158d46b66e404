#!/usr/bin/env bash
# Sets up, builds and runs Quenmar on the shipped example init file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
mkdir -p results
build/Quenmar -f examples/Quenmar_init.txt -r results/Quenmar_res.plt
echo "Result written to results/Quenmar_res.plt"
