#!/usr/bin/env bash
# A two-task Slurm job array over one sweep, on a single-node Slurm started
# here: munged, slurmctld and slurmd with a minimal configuration in a scratch
# folder, on ports of their own, stopped again at the end. The tasks take their
# shards from the job-array variables and write into one folder; its files
# must be byte for byte those of the same sweep run unsharded.
#   slurm_array_test.sh TIRVANOX_BINARY
# Exit 77 (skipped) with a reason where Slurm cannot run here.
set -euo pipefail
tirvanox="$(readlink -f "$1")"

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the Slurm daemons need root (run as root, as CI does)"
for tool in munged munge unmunge slurmctld slurmd sbatch sinfo; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: munge, slurm-wlm)"
done

scratch="$(mktemp -d /tmp/tirvanox-slurm.XXXXXX)"
chmod 755 "$scratch"
pids=()
cleanup() {
  for pid_file in "$scratch/slurmd.pid" "$scratch/slurmctld.pid" "$scratch/munge/munged.pid"; do
    if [ -s "$pid_file" ]; then
      pid="$(cat "$pid_file")"
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
show_logs() { tail -n 20 "$scratch"/*.log "$scratch"/munge/*.log 2>/dev/null || true; }

# munge with a key and a socket of its own.
mkdir -m 700 "$scratch/munge"
head -c 1024 /dev/urandom >"$scratch/munge/munge.key"
chmod 400 "$scratch/munge/munge.key"
socket="$scratch/munge/munge.socket"
munged --force --key-file="$scratch/munge/munge.key" --socket="$socket" \
  --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" \
  --seed-file="$scratch/munge/munged.seed" || { show_logs; skip "munged does not start here"; }
munge -S "$socket" -n | unmunge -S "$socket" >/dev/null || { show_logs; skip "munge does not answer"; }

# Two free ports: nothing answers on them now.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  skip "no free port found"
}
controller_port="$(free_port)"
node_port="$(free_port)"
[ "$controller_port" != "$node_port" ] || node_port=$((controller_port + 1))
host="$(hostname -s)"
conf="$scratch/slurm.conf"
cat >"$conf" <<CONF
ClusterName=tirvanox$$
SlurmctldHost=$host
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
NodeName=$host CPUs=$(nproc) State=UNKNOWN
PartitionName=batch Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
mkdir -p "$scratch/state" "$scratch/spool"
export SLURM_CONF="$conf"
slurmctld -f "$conf" || { show_logs; skip "slurmctld does not start here"; }
slurmd -f "$conf" || { show_logs; skip "slurmd does not start here"; }
for _ in $(seq 100); do
  state="$(sinfo -h -N -o '%t' 2>/dev/null | head -n 1 || true)"
  [ "$state" = "idle" ] && break
  sleep 0.2
done
[ "$state" = "idle" ] || { show_logs; skip "the Slurm node did not come up (state '$state')"; }

sweep=(--sweep disk_type=1:4:4 --sweep sun_speed_kms=200:260:3)
"$tirvanox" run "${sweep[@]}" --output-dir "$scratch/whole" --quiet

# The job-array script a user would write (see the README).
cat >"$scratch/array.sh" <<JOB
#!/bin/bash
#SBATCH --array=0-1
#SBATCH --cpus-per-task=1
#SBATCH --output=$scratch/task-%a.out
"$tirvanox" run ${sweep[*]} --output-dir "$scratch/shared" --quiet
JOB
# Each task also alone in a folder of its own, to see which runs it took.
cat >>"$scratch/array.sh" <<'JOB'
"$TIRVANOX" run $SWEEP --output-dir "$SCRATCH/task-$SLURM_ARRAY_TASK_ID" --quiet
JOB
if ! TIRVANOX="$tirvanox" SWEEP="${sweep[*]}" SCRATCH="$scratch" timeout 120 \
    sbatch --wait --quiet --export=ALL "$scratch/array.sh"; then
  show_logs; cat "$scratch"/task-*.out 2>/dev/null || true
  echo "FAILED: the job array did not complete"; exit 1
fi
ls "$scratch"/task-0.out "$scratch"/task-1.out >/dev/null
if ! diff -r "$scratch/whole" "$scratch/shared"; then
  echo "FAILED: the job array's folder differs from the unsharded run's"; exit 1
fi
for task in 0 1; do
  taken="$(cd "$scratch/task-$task" && ls run-*.csv | tr '\n' ' ')"
  expected="$(for n in $(seq $((task + 1)) 2 12); do printf 'run-%04d.csv ' "$n"; done)"
  [ "$taken" = "$expected" ] || { echo "FAILED: task $task took $taken, not $expected"; exit 1; }
  for file in $taken; do cmp "$scratch/whole/$file" "$scratch/task-$task/$file"; done
done
runs="$(ls "$scratch/shared" | grep -c '^run-')"
[ "$runs" -eq 12 ] || { echo "FAILED: $runs run files, not 12"; exit 1; }
grep -q ',pending,' "$scratch/shared/runs.csv" && { echo "FAILED: runs pending in the index"; exit 1; }
echo "PASSED: two array tasks wrote the unsharded sweep's $runs runs and index"
