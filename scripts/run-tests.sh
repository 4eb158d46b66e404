#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the ordinary build, the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, the init-file
# reader under the fuzzer for a bounded time, and the example and long runs
# under valgrind's memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
scripts/build.sh build-asan -DQUENMAR_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
scripts/fuzz.sh
scripts/memcheck.sh build/Quenmar
