#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each for SECONDS (default 60) from the seed corpus in
# fuzz/corpus. Fails on any crash, leak or undefined behaviour; the inputs
# that found one are left in build-fuzz/findings/.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build_dir="$root/build-fuzz"
"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev cmake make libcli11-dev libeigen3-dev nlohmann-json3-dev
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTAGESIM_FUZZ=ON -DSTAGESIM_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target parameter_file_fuzzer whole_run_fuzzer result_table_fuzzer workbench_api_fuzzer >/dev/null

status=0
for target in parameter_file whole_run result_table workbench_api; do
  work="$build_dir/corpus/$target"
  findings="$build_dir/findings/$target"
  mkdir -p "$work" "$findings"
  log="$build_dir/$target.log"
  # The seed corpus in the repository stays as it is; new inputs go to work.
  if "$build_dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$findings/" -max_len=65536 "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    rate=$(grep -o 'exec/s: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $target: clean, $runs executions in ${seconds} s (${rate} exec/s)"
  else
    echo "fuzz $target: FAILED, see $log and $findings" >&2
    tail -30 "$log" >&2
    status=1
  fi
done
exit $status
