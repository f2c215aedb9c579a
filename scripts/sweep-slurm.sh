#!/usr/bin/env bash
# Runs a stagesim sweep on a Slurm cluster: one array job of shard tasks and a
# merge job that joins their shards once every task has ended.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/sweep-slurm.sh PARAMS --vary NAME=FROM:TO:COUNT[:log] [--vary ...] --shards N
                              [-o SWEEP.csv] [--work-dir DIR] [--stagesim EXE] [--wait]
                              [-- SBATCH_OPTIONS...]
       scripts/sweep-slurm.sh --only K[,L...] SWEEP_DIR [--wait] [-- SBATCH_OPTIONS...]

Submits one Slurm array job of N tasks, task K running
  stagesim sweep PARAMS --vary ... --shard K/N -j $SLURM_CPUS_PER_TASK -o SWEEP_DIR/shard_K.csv
and a merge job that starts once all of them have ended and joins the shards into SWEEP.csv
(default SWEEP_DIR/sweep.csv). When a task failed or was cancelled the merge refuses, naming the
shards missing or left partial, and fails; --only resubmits those shards of SWEEP_DIR, with a new
merge job.

SWEEP_DIR is a new folder under --work-dir (default ./stagesim-sweeps), which must be on a file
system that every node sees, as must SWEEP.csv. It keeps a copy of PARAMS and of the stagesim
executable (default: build/apps/stagesim of this checkout), so a resubmitted shard runs exactly
what the first ones ran. SBATCH_OPTIONS (--partition, --time, --cpus-per-task, ...) go to both jobs.

Prints the sweep folder and both job ids. With --wait, waits for the merge job and exits with its
exit status.
EOF
}

usage_error() {
  echo "sweep-slurm: $1 (see --help)" >&2
  exit 2
}
fail() {
  echo "sweep-slurm: $1" >&2
  exit 1
}

this_script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
root="$(cd "$(dirname "$0")/.." && pwd)"

params="" output="" shards="" only="" wait_for_merge=0 new_sweep_option=""
# Slurm's largest MaxArraySize: task ids 0 to 4000000.
max_shards=4000001
work_dir="stagesim-sweeps"
stagesim="$root/build/apps/stagesim"
varies=() sbatch_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --) shift; sbatch_options=("$@"); break ;;
    --wait) wait_for_merge=1; shift; continue ;;
    --vary | --shards | -o | --output | --work-dir | --stagesim | --only)
      [ $# -ge 2 ] || usage_error "$1 needs a value" ;;
    -*) usage_error "unknown option $1" ;;
    *)
      [ -z "$params" ] || usage_error "one PARAMS (or SWEEP_DIR) only; $1 is another"
      params=$1; shift; continue ;;
  esac
  [ "$1" = --only ] || new_sweep_option=$1
  case "$1" in
    --vary) varies+=("$2") ;;
    --shards) shards=$2 ;;
    -o | --output) output=$2 ;;
    --work-dir) work_dir=$2 ;;
    --stagesim) stagesim=$2 ;;
    --only) only=$2 ;;
  esac
  shift 2
done
[ -n "$params" ] || usage_error "give PARAMS (or, with --only, SWEEP_DIR)"
if [ -z "$only" ]; then
  [[ "$shards" =~ ^[1-9][0-9]*$ ]] || usage_error "--shards needs a whole number of at least 1"
  # Compared as text first: the shell's arithmetic wraps round past 19 digits.
  [ ${#shards} -le ${#max_shards} ] && [ "$shards" -le "$max_shards" ] ||
    usage_error "--shards $shards: at most $max_shards, the largest array Slurm takes"
fi
command -v sbatch >/dev/null || fail "sbatch not found: run this where Slurm's commands are"

# sbatch ARGS...: submits and prints the job id.
submit() {
  local reply
  reply=$(sbatch --parsable "$@") || fail "sbatch refused the job (its message is above)"
  echo "${reply%%;*}"
}

# The folder's job scripts start with their settings, quoted for the shell.
write_shard_script() {
  {
    echo '#!/bin/bash'
    echo '# Task K of the array computes shard K of the sweep in this folder.'
    printf 'dir=%q shards=%q\nvaries=(' "$sweep_dir" "$shards"
    [ ${#varies[@]} -eq 0 ] || printf ' %q' "${varies[@]}"
    echo ' )'
    cat <<'EOF'
set -euo pipefail
k=$SLURM_ARRAY_TASK_ID
vary_options=()
for vary in "${varies[@]}"; do vary_options+=(--vary "$vary"); done
exec "$dir/stagesim" sweep "$dir/params.txt" "${vary_options[@]}" --shard "$k/$shards" \
  -j "${SLURM_CPUS_PER_TASK:-1}" -o "$dir/shard_$k.csv"
EOF
  } >"$sweep_dir/shard.sbatch"
}

write_merge_script() {
  {
    echo '#!/bin/bash'
    echo '# Joins the shards of the sweep in this folder, or names those missing.'
    printf 'dir=%q shards=%q output=%q resubmit=%q\n' "$sweep_dir" "$shards" "$output" "$this_script"
    cat <<'EOF'
set -uo pipefail
files=() missing=()
for ((k = 0; k < shards; k++)); do
  files+=("$dir/shard_$k.csv")
  # A task stopped by scancel or its time limit marks its shard partial.
  if [ ! -f "$dir/shard_$k.csv" ] || tail -n 1 "$dir/shard_$k.csv" | grep -q '^# partial:'; then
    missing+=("$k")
  fi
done
if "$dir/stagesim" sweep --merge "${files[@]}" -o "$output"; then
  echo "merged $shards shards into $output"
  exit 0
fi
if [ ${#missing[@]} -gt 0 ]; then
  list=$(IFS=,; echo "${missing[*]}")
  echo "sweep-slurm: shard(s) $list of $shards missing or partial: their tasks failed or were cancelled" \
    "(logs in $dir/logs); resubmit them with: $resubmit --only $list $dir" >&2
fi
exit 1
EOF
  } >"$sweep_dir/merge.sbatch"
}

if [ -z "$only" ]; then
  [ -f "$params" ] && [ -r "$params" ] || fail "cannot read $params"
  [ -x "$stagesim" ] || fail "$stagesim is no executable: build first (scripts/build.sh) or give --stagesim"
  mkdir -p "$work_dir" || fail "cannot create $work_dir"
  work_dir="$(cd "$work_dir" && pwd)"
  # A folder of its own per sweep, so that no sweep ever merges another's shards.
  sweep_dir=$(mktemp -d "$work_dir/sweep-$(date +%Y%m%d-%H%M%S)-XXXXXX") ||
    fail "cannot create a sweep folder in $work_dir"
  if [ -z "$output" ]; then
    output="$sweep_dir/sweep.csv"
  else
    output_dir=$(dirname "$output")
    [ -d "$output_dir" ] || fail "no folder $output_dir for $output"
    output="$(cd "$output_dir" && pwd)/$(basename "$output")"
  fi
  mkdir "$sweep_dir/logs"
  cp "$params" "$sweep_dir/params.txt"
  cp "$stagesim" "$sweep_dir/stagesim"
  echo "$shards" >"$sweep_dir/shard_count"
  write_shard_script
  write_merge_script
  tasks="0-$((shards - 1))"
else
  [ -z "$new_sweep_option" ] ||
    usage_error "--only resubmits shards of an existing sweep folder, which keeps its own $new_sweep_option"
  sweep_dir="$(cd "$params" 2>/dev/null && pwd)" || fail "no sweep folder $params"
  [ -f "$sweep_dir/shard_count" ] && [ -f "$sweep_dir/shard.sbatch" ] ||
    fail "$sweep_dir is no folder made by sweep-slurm.sh"
  shards=$(cat "$sweep_dir/shard_count")
  [[ "$only" =~ ^[0-9]+(,[0-9]+)*$ ]] || usage_error "--only needs shard numbers such as 1,5"
  for k in ${only//,/ }; do
    [ "$k" -lt "$shards" ] || usage_error "--only $k: the sweep has shards 0 to $((shards - 1))"
  done
  tasks=$only
fi

if ! array_job=$(submit --array="$tasks" --job-name=stagesim-shards --chdir="$sweep_dir" \
  --output="$sweep_dir/logs/shard_%a-%A.out" "${sbatch_options[@]}" "$sweep_dir/shard.sbatch"); then
  [ -n "$only" ] || rm -rf "$sweep_dir"
  exit 1
fi
# afterany rather than afterok: the merge must run after a failed task too, to
# refuse naming the shard, where afterok would leave it pending for ever.
merge_job=$(submit --dependency="afterany:$array_job" --job-name=stagesim-merge --chdir="$sweep_dir" \
  --output="$sweep_dir/logs/merge-%j.out" "${sbatch_options[@]}" "$sweep_dir/merge.sbatch") ||
  fail "the shards run as job $array_job, but without a merge: scancel $array_job, or merge them yourself"
echo "sweep folder: $sweep_dir"
echo "shard array job: $array_job (tasks $tasks of $shards)"
echo "merge job: $merge_job"
[ "$wait_for_merge" -eq 1 ] || exit 0

# Polls the controller, every few seconds at most, until the merge has ended,
# saying on stderr how far the sweep is whenever that changes.
interval_s=1 progress=""
shopt -s nullglob
while true; do
  record=$(scontrol show job -o "$merge_job" 2>&1) || fail "cannot follow merge job $merge_job: $record"
  state=$(sed -n 's/.* JobState=\([A-Z_]*\) .*/\1/p' <<<"$record")
  shard_files=("$sweep_dir"/shard_*.csv)
  written=${#shard_files[@]}
  if [ "$progress" != "$written $state" ]; then
    progress="$written $state"
    echo "sweep-slurm: $written of $shards shards written; merge job $state" >&2
  fi
  case "$state" in
    COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | PREEMPTED | BOOT_FAIL | DEADLINE | OUT_OF_MEMORY) break ;;
  esac
  sleep "$interval_s"
  interval_s=$((interval_s < 8 ? interval_s * 2 : 15))
done
[ "$state" = COMPLETED ] && exit 0
exit_code=$(sed -n 's/.* ExitCode=\([0-9]*\):.*/\1/p' <<<"$record")
log="$sweep_dir/logs/merge-$merge_job.out"
echo "sweep-slurm: merge job $merge_job ended $state; $log says:" >&2
sed 's/^/  /' "$log" >&2 || true
[ "${exit_code:-0}" -ne 0 ] && exit "$exit_code"
exit 1
