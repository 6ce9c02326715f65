#!/usr/bin/env bash
# CI: vesko-auto and its tests built with GCC under ThreadSanitizer, and the tests of the
# threaded paths run on it: the shelf read side by side, the stop by a signal, the progress
# lines, the copies of a tape read side by side, and a recording read ahead on a thread of
# its own. Installs what it needs on a fresh Debian 12 machine (as root, or with sudo).
# Build folder: build-tsan (no window: nothing of it runs threads of ours).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VESKO_TSAN_BUILD_DIR:-build-tsan}"

./build.sh setup

flags="-fsanitize=thread -fno-omit-frame-pointer"
CC=gcc CXX=g++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKO_BUILD_GUI=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
cmake --build "$build_dir" --parallel "$(nproc)" --target vesko_tests vesko-auto

# A report ends the program that makes it with status 66 and its stacks on standard
# error, which the tests read: the test fails.
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
# Some kernels place memory where this compiler's ThreadSanitizer does not expect it
# unless the address space is laid out without randomization; ask for that where the
# machine allows it.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
"${no_aslr[@]}" ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" -R '^(Cli|ProgressLines|Copies[A-Za-z]*|ReadAhead|WavThreads)\.|^WavTest\.SamplesReadAcrossWindowEdgesAndBack$'
