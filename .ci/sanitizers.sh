#!/usr/bin/env bash
# CI: the whole build (window included) with GCC under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every test run once on it. Installs what it needs on a
# fresh Debian 12 machine (as root, or with sudo). Build folder: build-sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VESKO_SANITIZER_BUILD_DIR:-build-sanitizers}"

./build.sh setup

flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
CC=gcc CXX=g++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
cmake --build "$build_dir" --parallel "$(nproc)"

# Any report ends the test that makes it, with the stack that led there. Leak checking
# stays on for every test, the Qt window's (tst_unit1, offscreen) included: Qt 6 and
# fontconfig on Debian 12 report nothing there, so no suppressions are needed.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
