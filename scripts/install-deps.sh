#!/usr/bin/env bash
# Installs, with apt-get, whichever of the given Debian packages are missing.
# Usage: scripts/install-deps.sh [PACKAGE...]   (default: what a build and its tests need)
set -euo pipefail

packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(g++ make cmake libgtest-dev libbenchmark-dev libcli11-dev libeigen3-dev nlohmann-json3-dev python3 python3-matplotlib python3-pandas time
            pybind11-dev python3-dev python3-numpy python3-pytest python3-scipy
            libcpp-httplib-dev pkg-config chromium chromium-driver python3-selenium)
  # The workbench's page is built with npm; a Node.js from elsewhere carries its own.
  command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -q >/dev/null
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
