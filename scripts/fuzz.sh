#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each from the seed corpus in fuzz/corpus. Fails on any
# crash, leak or undefined behaviour; the inputs that found one are left in
# build-fuzz/findings/.
#   scripts/fuzz.sh [SECONDS]  explores each target for SECONDS (default 60)
#   scripts/fuzz.sh --fixed    runs a fixed number of inputs per target from a
#                              fixed seed, nothing timed: as much fuzzing on any
#                              machine, however fast or loaded (CI)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fixed=false
seconds=60
case "${1:-}" in
  --fixed) fixed=true ;;
  -h|--help) sed -n '2,9p' "$0" | cut -c3-; exit 0 ;;
  '') ;;
  *) [[ "$1" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: SECONDS must be a whole number, not '$1' (see --help)" >&2; exit 2; }
     seconds="$1" ;;
esac
# Inputs per target for --fixed: about a minute each on one core of a 2020s
# server.
declare -A fixed_runs=([parameter_file]=80000 [whole_run]=200000 [result_table]=1000000 [workbench_api]=100000)
build_dir="$root/build-fuzz"
"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev cmake make libcli11-dev libeigen3-dev nlohmann-json3-dev
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
# Line tables are all a finding's report needs (-g1); -O1, as libFuzzer's
# guide builds (batch/CMakeLists.txt leaves the lane kernels uninstrumented).
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DSTAGESIM_FUZZ=ON -DSTAGESIM_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target parameter_file_fuzzer whole_run_fuzzer result_table_fuzzer workbench_api_fuzzer >/dev/null

# Runs one target; its line of results goes to build-fuzz/TARGET.summary.
fuzz_target() {
  local target="$1"
  local work="$build_dir/corpus/$target"
  local findings="$build_dir/findings/$target"
  mkdir -p "$work" "$findings"
  local log="$build_dir/$target.log" summary="$build_dir/$target.summary"
  local budget
  # The seed corpus in the repository stays as it is; new inputs go to work.
  if $fixed; then
    # A fresh work corpus and nothing timed in the schedule: entropic weighs
    # inputs by their run time, and reload rereads the corpus every second.
    # What is left varies by a few edges from run to run, never by the clock.
    rm -rf "$work" && mkdir -p "$work"
    budget=(-runs="${fixed_runs[$target]}" -seed=1 -entropic=0 -reload=0)
  else
    budget=(-max_total_time="$seconds")
  fi
  local started=$SECONDS
  if "$build_dir/fuzz/${target}_fuzzer" "${budget[@]}" -print_final_stats=1 \
       -artifact_prefix="$findings/" -max_len=65536 "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    local runs rate
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    rate=$(grep -o 'exec/s: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $target: clean, $runs executions in $((SECONDS - started)) s (${rate} exec/s)" >"$summary"
  else
    { echo "fuzz $target: FAILED, see $log and $findings"; tail -30 "$log"; } >"$summary"
    return 1
  fi
}

# The targets side by side, as many at once as there are cores: each runs on
# one, and its inputs do not depend on the others.
targets=(parameter_file whole_run result_table workbench_api)
for target in "${targets[@]}"; do
  rm -f "$build_dir/$target.summary"
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  fuzz_target "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
  summary="$build_dir/$target.summary"
  if grep -q "^fuzz $target: clean," "$summary" 2>/dev/null; then
    cat "$summary"
  else
    cat "$summary" >&2 2>/dev/null || echo "fuzz $target: FAILED, no result" >&2
    status=1
  fi
done
exit $status
