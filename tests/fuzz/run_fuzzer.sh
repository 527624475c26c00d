#!/usr/bin/env bash
# Builds the datagram fuzzer with clang++ in its own directory and runs it
# for a bounded time over the seed corpus. The seeds are run first, so every
# crash kept in corpus/ is a regression case on each run. New inputs go to a
# scratch corpus in the build directory; a crash leaves its input there too.
# usage: run_fuzzer.sh SOURCE_DIR BUILD_DIR SECONDS
set -euo pipefail
src=$1 build=$2 seconds=$3

clangxx=$(command -v clang++ || true)
if [ -z "$clangxx" ]; then
  echo "SKIPPED: clang++ not found (Debian packages clang and libclang-rt-14-dev)"
  exit 77
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }' |
    "$clangxx" -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "SKIPPED: $clangxx cannot link libFuzzer (Debian package libclang-rt-14-dev)"
  exit 77
fi

cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j 4

work="$build/corpus-work"
artifacts="$build/artifacts"
rm -rf "$work"
mkdir -p "$work" "$artifacts"
# -close_fd_mask=2: the listener writes a console line for every short
# datagram; libFuzzer keeps its own output and the sanitizers' reports.
"$build/fuzz_datagram" -max_total_time="$seconds" -max_len=2100 -timeout=10 -rss_limit_mb=2048 \
  -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$work" "$src/corpus"
