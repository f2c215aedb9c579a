#!/usr/bin/env bash
# Runs scripts/sweep-slurm.sh on a real Slurm: one node on localhost, with its
# own munged, slurmctld and slurmd started here as root in a temporary folder
# and stopped again by their process ids. Checks that the merged CSV is byte
# for byte the sweep on one machine, and that a task killed or cancelled
# (which leaves its shard partial) leaves the merge refused, naming it, until
# --only has resubmitted it.
# Usage: scripts/test-slurm.sh   (as root, as CI runs it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
started_s=$SECONDS

fail() {
  echo "test-slurm: FAILED: $1" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root: slurmd starts the jobs as their user"
"$root/scripts/install-deps.sh" slurm-wlm munge python3
"$root/scripts/build.sh" "$root/build"
stagesim="$root/build/apps/stagesim"
sweep_slurm="$root/scripts/sweep-slurm.sh"
example="$root/examples/IN_FM.txt"

tmp=$(mktemp -d /tmp/stagesim-slurm.XXXXXX)
chmod 755 "$tmp"  # munged wants its socket's folders open to all
mkdir -m 755 "$tmp/munge"
mkdir "$tmp/state" "$tmp/spool" "$tmp/log" "$tmp/shared" "$tmp/results"
export SLURM_CONF="$tmp/slurm.conf"

stop_daemons() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    for log in "$tmp"/log/* "$tmp"/shared/sweep-*/logs/*; do
      [ -s "$log" ] && { echo "== $log" >&2; tail -n 15 "$log" >&2; }
    done
  fi
  local pid_file pid jobs_left
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done  # a sweep-slurm.sh --wait of ours
  if [ -s "$tmp/slurmctld.pid" ] && ! queue_is_empty; then
    # Every job this private controller knows is this test's.
    mapfile -t jobs_left < <(squeue -h -o %A | sort -u)
    scancel "${jobs_left[@]}" 2>/dev/null || true
    wait_until 60 "empty queue" queue_is_empty || true
  fi
  for pid_file in "$tmp/slurmd.pid" "$tmp/slurmctld.pid" "$tmp/munge/munged.pid"; do
    [ -s "$pid_file" ] || continue
    pid=$(cat "$pid_file")
    kill "$pid" 2>/dev/null || continue
    wait_until 30 "end of process $pid" process_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
  exit "$status"
}
trap stop_daemons EXIT

# wait_until LIMIT_S WHAT COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local limit_s=$1 what=$2
  shift 2
  local deadline_s=$((SECONDS + limit_s))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline_s" ]; then
      echo "test-slurm: no $what within $limit_s s" >&2
      return 1
    fi
    sleep 0.1
  done
}
process_gone() { ! kill -0 "$1" 2>/dev/null; }
queue_is_empty() { [ -z "$(squeue -h -o %i 2>/dev/null)" ]; }
node_is_idle() { [ "$(sinfo -h -n localhost -o %T 2>/dev/null)" = idle ]; }
munge_answers() { munge -S "$tmp/munge/munge.socket" -n </dev/null | unmunge -S "$tmp/munge/munge.socket" >/dev/null 2>&1; }
job_field() { scontrol show job -o "$1" | sed -n "s/.* $2=\([^ ]*\).*/\1/p"; }
job_ended() {
  case "$(job_field "$1" JobState)" in
    COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | PREEMPTED | BOOT_FAIL | DEADLINE | OUT_OF_MEMORY) return 0 ;;
  esac
  return 1
}
# A shard's temporary file exists once its task has started writing it.
shard_underway() { compgen -G "$1/.shard_$2.csv.*.tmp" >/dev/null; }
# The process that has the file $1 open.
holder_of() {
  local fd
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "$1" ]; then
      fd=${fd#/proc/}
      echo "${fd%%/*}"
      return 0
    fi
  done
  return 1
}
# What sweep-slurm.sh printed after "LABEL: ", up to the first space.
printed() { sed -n "s/^$2: \([^ ]*\).*/\1/p" "$1"; }

# --- A private single-node cluster -------------------------------------------
read -r controller_port node_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')
mungekey --create --keyfile="$tmp/munge/munge.key"
munged --socket="$tmp/munge/munge.socket" --key-file="$tmp/munge/munge.key" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/log/munged.log" --seed-file="$tmp/munge/munged.seed"
wait_until 30 "answer from munged" munge_answers
cat >"$SLURM_CONF" <<EOF
ClusterName=stagesimtest
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$controller_port
SlurmdPort=$node_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/munge.socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF" -N localhost
wait_until 60 "idle node in sinfo" node_is_idle
echo "test-slurm: one-node cluster up after $((SECONDS - started_s)) s"

# --- 1. A 4-shard sweep of 400 runs equals the sweep on one machine -----------
grid=(--vary position_gain=4:40:20 --vary velocity_gain=0.01:0.1:20:log)
"$stagesim" sweep "$example" "${grid[@]}" -o "$tmp/results/one_machine.csv"
timeout 600 "$sweep_slurm" "$example" "${grid[@]}" --shards 4 --work-dir "$tmp/shared" \
  -o "$tmp/results/cluster.csv" --wait -- --cpus-per-task=2 >"$tmp/results/first.out" ||
  fail "the first sweep's merge failed (exit $?)"
first_dir=$(printed "$tmp/results/first.out" "sweep folder")
[ -n "$(printed "$tmp/results/first.out" "shard array job")" ] && [ -n "$(printed "$tmp/results/first.out" "merge job")" ] ||
  fail "sweep-slurm.sh printed no job ids: $(cat "$tmp/results/first.out")"
cmp "$tmp/results/one_machine.csv" "$tmp/results/cluster.csv" ||
  fail "the merged CSV differs from the sweep on one machine"
! compgen -G "$first_dir/.shard_*" >/dev/null || fail "finished tasks left temporary shards in $first_dir"
echo "test-slurm: 4 shards of 400 runs merged byte-identical to one machine's sweep"

# --- 1b. One shard is a sweep the merge takes too ---------------------------
timeout 600 "$sweep_slurm" "$example" "${grid[@]}" --shards 1 --work-dir "$tmp/shared" \
  -o "$tmp/results/one_shard.csv" --wait >"$tmp/results/one_shard.out" ||
  fail "the one-shard sweep's merge failed (exit $?)"
cmp "$tmp/results/one_machine.csv" "$tmp/results/one_shard.csv" ||
  fail "the one-shard sweep differs from the sweep on one machine"
echo "test-slurm: 1 shard of 400 runs merged byte-identical to one machine's sweep"

# --- 2. One task killed, one cancelled: the merge refuses, naming them ---------
# Long enough runs that both tasks are still at work when they are hit: some
# 10 s a shard even in 512-bit lanes on one core of a fast CPU.
grid=(--vary position_gain=10:30:20 --vary velocity_gain=0.04:0.16:20:log --vary step_count=20000000:20000000:1)
timeout 600 "$sweep_slurm" "$example" "${grid[@]}" --shards 4 --work-dir "$tmp/shared" \
  -o "$tmp/results/faults.csv" --wait >"$tmp/results/second.out" 2>"$tmp/results/second.err" &
waiting_pid=$!
wait_until 60 "job ids from sweep-slurm.sh" grep -q "^merge job: " "$tmp/results/second.out"
second_dir=$(printed "$tmp/results/second.out" "sweep folder")
array_job=$(printed "$tmp/results/second.out" "shard array job")
merge_job=$(printed "$tmp/results/second.out" "merge job")
# Each task is hit as soon as it is under way: on a machine of two cores,
# task 2 starts only once a CPU is free.
wait_until 120 "shard 1 under way" shard_underway "$second_dir" 1
# A node that dies: the shard's own process, the one that holds its
# temporary file open, gets SIGKILL and nothing of it runs on.
killed=$(compgen -G "$second_dir/.shard_1.csv.*.tmp")
killed_pid=$(holder_of "$killed") || fail "no process holds $killed open"
grep -qa -- "1/4" "/proc/$killed_pid/cmdline" || fail "process $killed_pid is not shard 1's"
kill -KILL "$killed_pid"
wait_until 120 "shard 2 under way" shard_underway "$second_dir" 2
scancel "${array_job}_2"
status=0
wait "$waiting_pid" || status=$?
[ "$status" -eq 1 ] || fail "sweep-slurm.sh --wait exited $status, not the failed merge's 1"
[ "$(job_field "$merge_job" JobState)" = FAILED ] || fail "merge job $merge_job: $(job_field "$merge_job" JobState)"
[ "$(job_field "${array_job}_1" JobState)" = FAILED ] || fail "the killed task ended $(job_field "${array_job}_1" JobState)"
[ "$(job_field "${array_job}_2" JobState)" = CANCELLED ] || fail "the cancelled task ended $(job_field "${array_job}_2" JobState)"
merge_log="$second_dir/logs/merge-$merge_job.out"
grep -q "cannot read $second_dir/shard_1.csv" "$merge_log" || fail "the merge named no missing shard: $(cat "$merge_log")"
grep -q "shard(s) 1,2 of 4 missing" "$merge_log" || fail "the merge did not list shards 1 and 2: $(cat "$merge_log")"
grep -q "shard(s) 1,2 of 4 missing" "$tmp/results/second.err" || fail "--wait did not show the merge's refusal"
[ ! -e "$second_dir/shard_1.csv" ] || fail "the killed task left a shard file that looks complete"
[ -e "$killed" ] || fail "the killed task's temporary file is gone"
# scancel's SIGTERM ends the sweep as Ctrl-C does: the runs finished, marked
# partial, and no temporary file left.
tail -n 1 "$second_dir/shard_2.csv" | grep -q '^# partial: ' ||
  fail "the cancelled task's shard is not marked partial: $(tail -n 1 "$second_dir/shard_2.csv" 2>&1)"
! compgen -G "$second_dir/.shard_2.csv.*" >/dev/null || fail "the cancelled task left a temporary file"
[ ! -e "$tmp/results/faults.csv" ] || fail "a refused merge wrote its output"
echo "test-slurm: task 1 killed and task 2 cancelled: no shard 1, shard 2 partial, merge refused naming them"

# --- 3. --only resubmits them and the merge succeeds -------------------------
timeout 600 "$sweep_slurm" --only 1,2 "$second_dir" --wait >"$tmp/results/third.out" ||
  fail "the merge after --only 1,2 failed"
"$stagesim" sweep "$example" "${grid[@]}" -o "$tmp/results/faults_one_machine.csv"
cmp "$tmp/results/faults_one_machine.csv" "$tmp/results/faults.csv" ||
  fail "the sweep merged after --only differs from the sweep on one machine"
echo "test-slurm: --only 1,2 resubmitted them and the merge equals one machine's sweep"
echo "test-slurm: passed in $((SECONDS - started_s)) s"
