#!/usr/bin/env bash
# Sets up what Vesko needs on Debian 12, builds it, and then starts it or runs the tests.
#   ./build.sh run    build and start Vesko
#   ./build.sh test   build and run every test
#   ./build.sh bench  build and run the speed benchmark
#   ./build.sh setup  only install what is missing (VESKO_EXTRA_PACKAGES adds packages)
set -euo pipefail

cd "$(dirname "$0")"
what="${1:-run}"
build_dir="${VESKO_BUILD_DIR:-build}"

packages=(cmake g++ ninja-build pkg-config qt6-base-dev libsndfile1-dev libcli11-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev groff-base desktop-file-utils strace
          ${VESKO_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "$what" = setup ] && exit 0

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel

case "$what" in
  run)
    exec "$build_dir/app/vesko"
    ;;
  test)
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
    ;;
  bench)
    "$build_dir/bench/vesko_bench"
    exec "$build_dir/bench/vesko_copies_bench" --speed-only
    ;;
  *)
    echo "usage: $0 [run|test|bench|setup]" >&2
    exit 2
    ;;
esac
