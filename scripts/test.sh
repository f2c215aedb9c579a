#!/usr/bin/env bash
# Builds and runs the whole test suite.
# Usage: scripts/test.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$root/build"
# The end-to-end cases mostly wait on the server's one-second polls, so run
# many at once whatever the core count.
jobs=$(( $(nproc) > 8 ? $(nproc) : 8 ))
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure
