#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
# Public headers include only public ones, packages only packages below them,
# and no modules include each other in a cycle.
tools/check_includes.py
# Warnings fail the build here, so none creep in unnoticed. Line tables only
# (-g1): stack traces keep file and line, and the heavy template files compile
# about a third faster than with full debug information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOREL_WERROR=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
# The code that parses outside data or indexes by it: its tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
tools/sanitize.sh
# The async kit and other threaded code: once more under ThreadSanitizer.
tools/tsan.sh
# Readers of outside data (GGUF files, tokenizer input, ...): fuzz every
# listed target within one bounded time budget.
tools/fuzz.sh 60
