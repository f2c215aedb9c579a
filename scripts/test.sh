#!/usr/bin/env bash
# Builds and runs the whole test suite, as many tests at once as there are cores.
# Usage: scripts/test.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" -j "$(nproc)" --output-on-failure
