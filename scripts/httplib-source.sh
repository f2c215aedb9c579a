#!/usr/bin/env bash
# Puts the whole, header-only httplib.h into DEST for the Windows build.
# Debian's libcpp-httplib-dev holds only the declarations and a Linux library;
# its source package, from the mirrors apt already uses, has the single header,
# which this unpacks with Debian's patches applied. apt's own state and the
# system's source lists are left as they are: a private list and cache are used.
# Usage: scripts/httplib-source.sh DEST
set -euo pipefail
dest="${1:?usage: scripts/httplib-source.sh DEST}"
if [ -f "$dest/httplib.h" ] && grep -q "inline bool Server::listen_after_bind" "$dest/httplib.h"; then
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" dpkg-dev xz-utils

work="$(mktemp -d "${TMPDIR:-/tmp}/stagesim-httplib.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"
# The system's Debian sources, as source lists.
for sources in /etc/apt/sources.list.d/*.sources; do
  [ -f "$sources" ] && sed 's/^Types: deb$/Types: deb-src/' "$sources" > "$work/parts/$(basename "$sources")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list > "$work/parts/system.list"
fi
apt_private=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
apt-get "${apt_private[@]}" update -q >/dev/null 2>&1 || true
(cd "$work" && apt-get "${apt_private[@]}" source --download-only -q cpp-httplib >/dev/null)
(cd "$work" && dpkg-source --no-check -x ./cpp-httplib_*.dsc unpacked >/dev/null)
mkdir -p "$dest"
cp "$work/unpacked/httplib.h" "$dest/httplib.h"
echo "httplib-source: $(grep -m1 'define CPPHTTPLIB_VERSION' "$dest/httplib.h" | cut -d'"' -f2) in $dest" >&2
