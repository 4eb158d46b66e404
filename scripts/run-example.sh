#!/usr/bin/env bash
# Sets up, builds and runs Quenmar on the shipped example init file, then
# draws the two signals of the result.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The program, its layout and the Python extension: what the next steps (a
# study, simulate from Python) use.
scripts/build.sh release --target Quenmar --target Quenmar_layout --target quenmar_engine
mkdir -p results
build/Quenmar -f examples/Quenmar_init.txt -r results/Quenmar_res.plt
scripts/plot.sh results/Quenmar_res.plt results/Quenmar_res.png pulse.y trapezoid.y
echo "Result written to results/Quenmar_res.plt, its plot to results/Quenmar_res.png"
