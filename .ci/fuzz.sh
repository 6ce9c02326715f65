#!/usr/bin/env bash
# CI: builds the libFuzzer target with clang (core, test support and target under
# AddressSanitizer and UndefinedBehaviorSanitizer), synthesizes the seed corpus and fuzzes
# from it for about a minute. Any finding (crash, sanitizer report, leak, timeout,
# out-of-memory, a fault the sequence itself detects) fails, and the input that caused it
# is left in build-fuzz/fuzz/artifacts. Installs what it needs on a fresh Debian 12
# machine (as root, or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VESKO_FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${VESKO_FUZZ_SECONDS:-60}"

# libclang-rt-14-dev holds libclang_rt.fuzzer; llvm-14 the symbolizer for readable stacks.
VESKO_EXTRA_PACKAGES="clang libclang-rt-14-dev llvm-14" ./build.sh setup

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESKO_FUZZ=ON -DVESKO_BUILD_GUI=OFF -DVESKO_BUILD_TESTS=OFF
# Builds the target and the seeds tool, and writes the seeds to $build_dir/fuzz/seeds.
cmake --build "$build_dir" --parallel "$(nproc)"

fuzz_dir="$build_dir/fuzz"
rm -rf "$fuzz_dir/corpus" "$fuzz_dir/artifacts"
mkdir -p "$fuzz_dir/corpus" "$fuzz_dir/artifacts"
if [ -x /usr/bin/llvm-symbolizer-14 ]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14; fi

# New inputs go to corpus/, the seeds stay as they were made. -max_len covers the largest
# seed; -timeout is far above what any input of that size needs (a few milliseconds).
status=0
"$fuzz_dir/vesko_fuzz_recording" -max_total_time="$seconds" -max_len=65536 -timeout=3 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$PWD/$fuzz_dir/artifacts/" \
  "$fuzz_dir/corpus" "$fuzz_dir/seeds" || status=$?
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$fuzz_dir/artifacts")" ]; then
  echo "fuzz: finding(s) in $fuzz_dir/artifacts:" >&2
  ls -l "$fuzz_dir/artifacts" >&2
  exit 1
fi
echo "fuzz: no findings in ${seconds} s"
