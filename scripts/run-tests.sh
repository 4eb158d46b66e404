#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the release build (the
# optimised program, the tests and the benchmarks, which are built but not
# run, so that one that no longer builds fails here), the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the init-file reader under
# the fuzzer for a bounded time, and the example and long runs under
# valgrind's memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
ctest --preset release -j "$(nproc)"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
/usr/bin/python3 -m flake8 python tests/python scripts/study scripts/to-csv scripts/sensitivity scripts/fit bench/bench_workers.py bench/compare_outputs.py bench/compare_engine.py bench/bench_instructions.py scripts/soak.py bench/bench_engine.py bench/soak_engine.py
scripts/build.sh asan
ctest --preset asan -j "$(nproc)"
scripts/fuzz.sh
scripts/memcheck.sh build/Quenmar
