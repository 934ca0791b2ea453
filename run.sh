#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the assistant.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
if [ -x build/zorel_zorel/zorel_zorel ]; then
  exec build/zorel_zorel/zorel_zorel "$@"
fi
echo "Built the libraries, tests and benchmarks. The desktop program is not part of this build yet,"
echo "so there is nothing to start: it would be build/zorel_zorel/zorel_zorel."
