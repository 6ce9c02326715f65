#!/usr/bin/env bash
# CI: the whole build (window included) with GCC under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every test run once on it. Installs what it needs on a
# fresh Debian 12 machine (as root, or with sudo). Build folder: build-sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VESKO_SANITIZER_BUILD_DIR:-build-sanitizers}"

packages=(cmake g++ ninja-build pkg-config qt6-base-dev libsndfile1-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
CC=gcc CXX=g++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
cmake --build "$build_dir" --parallel "$(nproc)"

# Any report ends the test that makes it, with the stack that led there.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
