#!/usr/bin/env bash
# Soaks a real stagesim-server with REQUESTS consecutive requests (default 300).
# Usage: scripts/soak.sh [REQUESTS] [SEED]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$root/build" >/dev/null
exec /usr/bin/python3 "$root/tests/soak/soak.py" --requests "${1:-300}" --seed "${2:-1}" \
  --stagesim "$root/build/apps/stagesim" --server "$root/build/apps/stagesim-server"
