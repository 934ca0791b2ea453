#!/usr/bin/env bash
# Builds the libFuzzer targets listed in tools/fuzz_targets.txt with clang and
# runs each for its share of one bounded time budget over its seed corpus.
# Inputs that crash a target are saved into its regressions folder, which the
# package's tests replay.
#
#   tools/fuzz.sh [seconds] [extra libFuzzer flags...]     (default 60 s in all)
#
# New interesting inputs go to build-fuzz/<target>_corpus, not into the
# committed seed corpora. The application's targets link the chat engine built
# by g++ in build-fuzz-engine (FUZZ_BUILD_DIR with "-engine" appended).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-build-fuzz}"

mapfile -t lines < <(grep -v '^\s*#' tools/fuzz_targets.txt | grep -v '^\s*$')
targets=()
for line in "${lines[@]}"; do
  read -r target _ <<<"$line"
  targets+=("$target")
done
share=$(( seconds / ${#lines[@]} ))
(( share >= 1 )) || share=1

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOREL_FUZZ=ON -DZOREL_BUILD_TESTS=OFF -DZOREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Leaks of libraries' per-thread state at process end are not findings.
export LSAN_OPTIONS="suppressions=$PWD/tools/fuzz_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
for line in "${lines[@]}"; do
  read -r target binary seeds regressions flags <<<"$line"
  work="$build/${target}_corpus"
  mkdir -p "$work" "$regressions"
  echo "fuzz.sh: $target for ${share} s"
  # -rss_limit_mb keeps a runaway allocation a finding instead of a
  # machine-wide problem.
  # shellcheck disable=SC2086
  "$build/$binary" "$work" "$seeds" \
    -max_total_time="$share" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$regressions/" $flags "$@" || {
    status=$?
    echo "fuzz.sh: $target stopped on a finding (exit $status); inputs saved in $regressions/:" >&2
    ls -1 "$regressions" >&2
  }
done
exit "$status"
