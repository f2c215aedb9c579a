#!/usr/bin/env bash
# Makes the Windows release: stagesim-server.exe and stagesim.exe (static),
# the README and the example parameter file, in dist/stagesim-windows-x86_64.zip.
# Usage: scripts/make-release.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build-release-windows"
"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix libcli11-dev libeigen3-dev nlohmann-json3-dev cmake make zip
command -v npm >/dev/null || "$root/scripts/install-deps.sh" nodejs npm
"$root/scripts/httplib-source.sh" "$build_dir/httplib-source"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DSTAGESIM_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DSTAGESIM_HTTPLIB_INCLUDE="$build_dir/httplib-source" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target stagesim stagesim-server >/dev/null

staging="$(mktemp -d)"
trap 'rm -rf "$staging"' EXIT
package="$staging/stagesim"
mkdir -p "$package/examples"
for exe in stagesim-server.exe stagesim.exe; do
  x86_64-w64-mingw32-strip -o "$package/$exe" "$build_dir/apps/$exe"
done
# Windows readers expect CR LF in a text file they open by hand.
sed 's/$/\r/' "$root/README.md" > "$package/README.md"
cp "$root/examples/IN_FM.txt" "$package/examples/"
mkdir -p "$root/dist"
rm -f "$root/dist/stagesim-windows-x86_64.zip"
(cd "$staging" && zip -q -r -X "$root/dist/stagesim-windows-x86_64.zip" stagesim)
echo "$root/dist/stagesim-windows-x86_64.zip"
