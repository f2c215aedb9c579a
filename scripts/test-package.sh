#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with apt-get, runs the
# installed example through the installed programs and module (no PYTHONPATH,
# outside the source tree), then removes the package again.
# Usage: scripts/test-package.sh [BUILD_DIR]
#   BUILD_DIR: a Release build to package as it is, such as scripts/build.sh's
#   build/ (CI's); its install prefix is /usr while the package is made, and
#   then what it was. Without it, a build of its own in build-package.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" g++ make cmake libcli11-dev pybind11-dev python3-dev python3-numpy \
  python3-pandas python3-matplotlib dpkg-dev file
if [ $# -ge 1 ]; then
  cache="$1/CMakeCache.txt"
  if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$cache" 2>/dev/null; then
    echo "test-package: $1: no Release build there (scripts/build.sh makes one)" >&2
    exit 2
  fi
  build_dir="$(cd "$1" && pwd)"
  # Where the package installs, Python's module folder among it, is fixed
  # when the build is configured; the compiled files do not depend on it.
  prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$cache")"
  cmake -S "$root" -B "$build_dir" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  put_prefix_back() { cmake -S "$root" -B "$build_dir" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null; }
  trap put_prefix_back EXIT
else
  build_dir="$root/build-package"
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DSTAGESIM_BUILD_TESTS=OFF -DSTAGESIM_BENCHMARKS=OFF >/dev/null
  put_prefix_back() { :; }
fi
cmake --build "$build_dir" -j "$(nproc)"
rm -f "$build_dir"/stagesim_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
put_prefix_back
trap - EXIT
deb="$(ls "$build_dir"/stagesim_*.deb)"
echo "test-package: $(basename "$deb"): $(dpkg-deb --field "$deb" Depends)"

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
# The package is installed machine-wide, so two runs of this script (two CI
# clones on one machine) take turns rather than find each other's install.
exec 9>"${TMPDIR:-/tmp}/stagesim-package-test.lock"
flock 9
if dpkg-query -W -f='${Status}' stagesim 2>/dev/null | grep -q "install ok installed"; then
  echo "test-package: a stagesim package is installed here already; leaving it alone" >&2
  exit 1
fi
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600)
work="$(mktemp -d)"
cleanup() {
  "${apt[@]}" remove stagesim >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"${apt[@]}" install "$deb" >/dev/null

# Away from the source tree, so that nothing can come from it.
cd "$work"
example=/usr/share/stagesim/examples/IN_FM.txt
stagesim run "$example" -o OUT_M.xls
"$build_dir/apps/stagesim" run "$root/examples/IN_FM.txt" | cmp - OUT_M.xls
stagesim-server --help >/dev/null
stagesim-plot-result --help >/dev/null
stagesim-plot-loop --help >/dev/null
stagesim stability "$example" >/dev/null
# Debian's interpreter, the one the package depends on (a python3 earlier on
# PATH, such as pyenv's, does not look into /usr/lib/python3/dist-packages).
env -u PYTHONPATH /usr/bin/python3 -c 'import stagesim'
env -u PYTHONPATH /usr/bin/python3 - "$example" <<'EOF'
import sys
import stagesim
assert stagesim.__file__.startswith("/usr/lib/python3/dist-packages/"), stagesim.__file__
p = stagesim.read_parameters(sys.argv[1])
stagesim.run(p).write_table("from_python.xls")
assert stagesim.stability(p)["verdict"] == "stable"
EOF
cmp OUT_M.xls from_python.xls
"${apt[@]}" remove stagesim >/dev/null
if [ -e /usr/bin/stagesim ] || [ -e /usr/lib/python3/dist-packages/stagesim ]; then
  echo "test-package: the package left files behind" >&2
  exit 1
fi
echo "test-package: installed, ran the example through stagesim and the module, removed"
