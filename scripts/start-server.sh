#!/usr/bin/env bash
# Builds stagesim and starts the server in a copy of examples/.
# Usage: scripts/start-server.sh [WORK_DIR]   (default: ./stagesim-work)
# The server runs in the foreground; write Z into WORK_DIR/flag.txt (or press
# Ctrl-C) to stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work_dir="${1:-$PWD/stagesim-work}"
"$root/scripts/build.sh" "$root/build" >/dev/null
mkdir -p "$work_dir"
cp -n "$root"/examples/* "$work_dir"/ 2>/dev/null || true
echo "stagesim-server is serving $work_dir (write 1 into flag.txt to ask for a run)" >&2
cd "$work_dir"
exec "$root/build/apps/stagesim-server"
