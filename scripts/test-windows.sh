#!/usr/bin/env bash
# Cross-builds the Windows executables and tests with MinGW-w64 and runs the
# whole suite under Wine.
# Usage: scripts/test-windows.sh [BUILD_DIR]   (default: build-windows)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build-windows}"
"$root/scripts/install-deps.sh" g++ g++-mingw-w64-x86-64-posix wine wine64 libgtest-dev libcli11-dev libeigen3-dev nlohmann-json3-dev cmake make
# The host's own stagesim, which a Windows sweep must match byte for byte;
# STAGESIM_HOST_STAGESIM names one built already (CI: scripts/test.sh's).
host_stagesim="${STAGESIM_HOST_STAGESIM:-}"
if [ -z "$host_stagesim" ]; then
  host_dir="$build_dir/host"
  cmake -S "$root" -B "$host_dir" -DCMAKE_BUILD_TYPE=Release -DSTAGESIM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$host_dir" -j "$(nproc)" --target stagesim
  host_stagesim="$host_dir/apps/stagesim"
elif [ ! -x "$host_stagesim" ]; then
  echo "test-windows: STAGESIM_HOST_STAGESIM=$host_stagesim is no executable" >&2
  exit 2
fi
command -v npm >/dev/null || "$root/scripts/install-deps.sh" nodejs npm
# The workbench's HTTP library, whole, from Debian's source package.
"$root/scripts/httplib-source.sh" "$build_dir/httplib-source"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DSTAGESIM_HOST_STAGESIM="$host_stagesim" \
  -DSTAGESIM_HTTPLIB_INCLUDE="$build_dir/httplib-source" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# A private prefix, booted once up front: otherwise every test waits for Wine
# to set itself up, and ctest can hang on its background processes.
export WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/stagesim-wine.XXXXXX")"
export WINEDEBUG=-all WINEARCH=win64
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
wineserver -p
wine wineboot >/dev/null 2>&1
# Wine maps its shared user data page at a fixed address. About one start in
# 4,000 the kernel's randomised layout has put something there already, and
# the process ends at once with status 1 ("failed to map the shared user
# data", silent under WINEDEBUG=-all). Without randomisation the address is
# always free; where a container forbids that, run as is.
launcher=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  launcher=(setarch "$(uname -m)" -R)
else
  echo "test-windows: cannot turn off address randomisation here; a Wine start may fail now and then" >&2
fi
"${launcher[@]}" ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure
