#!/usr/bin/env bash
# Builds the whole test suite with sanitizers and runs it; any report fails
# the run. "address": AddressSanitizer and UndefinedBehaviorSanitizer (with
# float-cast-overflow, which GCC leaves out of "undefined"), in build-sanitizers.
# "thread": ThreadSanitizer, for the batch engine's workers and the tests'
# own threads, in build-tsan.
# Usage: scripts/test-sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)

# Configures and builds BUILD_DIR with FLAGS (for compiling and linking), then
# runs its whole suite.
build_and_test() {
  local build_dir="$1" flags="$2"
  # No test runs the benchmarks: they are left out. A report needs line
  # tables only (-g1); full debugging information took a fifth of the build.
  # -O1, as the sanitizers' own guides advise, compiles a file a quarter to
  # a half faster than -O2, and the suite runs about as fast.
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTAGESIM_BENCHMARKS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)"
  # ThreadSanitizer's shadow memory wants the fixed layout of an address
  # space without randomisation; where a container forbids that, run as is.
  local launcher=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then launcher=(setarch "$(uname -m)" -R); fi
  "${launcher[@]}" ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure
}

"$root/scripts/install-deps.sh"
export STAGESIM_PEAK_LIMIT_MIB=512 STAGESIM_SANITIZED=1
for kind in "${kinds[@]}"; do
  case "$kind" in
    address)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        build_and_test "$root/build-sanitizers" \
        "-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
      ;;
    thread)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build_and_test "$root/build-tsan" "-fsanitize=thread"
      ;;
    *) echo "test-sanitizers: unknown kind '$kind' (address or thread)" >&2; exit 2 ;;
  esac
done
