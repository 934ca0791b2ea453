#!/usr/bin/env bash
# Builds the GGUF reader's libFuzzer target with clang and runs it for a
# bounded time over the seed corpus. Inputs that crash it are saved into
# tessra_core/fuzz/regressions/, which the tessra_core tests replay.
#
#   tools/fuzz.sh [seconds] [extra libFuzzer flags...]     (default 60 s)
#
# New interesting inputs go to build-fuzz/gguf_corpus, not into the committed
# seed corpus; regenerate the seeds with
#   build-fuzz/tessra_core/fuzz/gguf_make_corpus tessra_core/fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOREL_FUZZ=ON -DZOREL_BUILD_TESTS=OFF -DZOREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target gguf_fuzz gguf_make_corpus

seeds=tessra_core/fuzz/corpus
regressions=tessra_core/fuzz/regressions
work="$build/gguf_corpus"
mkdir -p "$work" "$regressions"

# -max_len covers the largest seed with room to grow; -rss_limit_mb keeps a
# runaway allocation a finding instead of a machine-wide problem.
status=0
"$build/tessra_core/fuzz/gguf_fuzz" "$work" "$seeds" \
  -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$regressions/" "$@" || status=$?

if [ "$status" -ne 0 ]; then
  echo "fuzz.sh: the fuzzer stopped on a finding (exit $status); inputs saved in $regressions/:" >&2
  ls -1 "$regressions" >&2
fi
exit "$status"
