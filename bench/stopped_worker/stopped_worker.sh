#!/usr/bin/env bash
# stopped_worker.sh CTL WORKER [jobs [parallel [timeout_s]]]: runs jobs (default
# 100, 4 at a time) of CTL with --worker WORKER and --timeout timeout_s (default
# 3) on a raw 64x64 clip, sends SIGSTOP to each job's worker at a random moment
# 1.5 to 6 s after the job's start and times the controller from the stop to its
# exit. A controller still running 40 s past the time-out counts as stuck and is
# killed. Prints a line per job, then how many ended within timeout_s + 12 s,
# later or never, the median and max end time, workers left behind and objects
# left in /dev/shm.
#
# Environment: STOPBENCH_BUSY (default 2) busy loops run beside the jobs;
# STOPBENCH_PICTURES (default 12000) pictures in the clip; STOPBENCH_SEED seeds
# the stop moments.
set -uo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,13s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
ctl=$1
worker=$2
jobs=${3:-100}
parallel=${4:-4}
timeout_s=${5:-3}
busy=${STOPBENCH_BUSY:-2}
pictures=${STOPBENCH_PICTURES:-12000}
[ -n "${STOPBENCH_SEED:-}" ] && RANDOM=$STOPBENCH_SEED

for f in "$ctl" "$worker"; do
  [ -x "$f" ] || { echo "stopped_worker: $f is not an executable" >&2; exit 2; }
done
worker_exe=$(readlink -f "$worker")
within_us=$(( (timeout_s + 12) * 1000000 ))
give_up_us=$(( (timeout_s + 40) * 1000000 ))
poll=0.05

work=$(mktemp -d /tmp/stopbench.XXXXXX)
busy_pids=()
job_pids=()

now_us() { local t=${EPOCHREALTIME/./}; echo $(( 10#$t )); }
secs() { printf '%d.%03d' $(( $1 / 1000000 )) $(( $1 % 1000000 / 1000 )); }

# State and start time of a pid: a pid taken again later has another start.
proc_stat() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  set -- $s
  echo "$1 ${20}"
}

alive_as() {  # pid start: the same process, not yet a zombie
  local st
  st=$(proc_stat "$1") || return 1
  set -- "$2" $st
  [ "$2" != Z ] && [ "$3" = "$1" ]
}

find_worker() {  # the controller's child that runs the worker binary
  local c
  for c in $(pgrep -P "$1"); do
    [ "$(readlink "/proc/$c/exe" 2>/dev/null)" = "$worker_exe" ] && { echo "$c"; return 0; }
  done
  return 1
}

cleanup() {
  local f pid start
  exec 2>/dev/null
  # Only the jobs and busy loops still running: a finished job's pid may be
  # another process's now.
  for pid in $(jobs -p); do kill -KILL "$pid" 2>/dev/null; done
  for f in "$work"/*.pids; do
    [ -e "$f" ] || continue
    while read -r pid start; do
      alive_as "$pid" "$start" && { kill -CONT "$pid"; kill -KILL "$pid"; }
    done <"$f"
  done 2>/dev/null
  # Jobs cut short here leave their channels behind.
  find /dev/shm -maxdepth 1 -name "*stopbench-$$-*" -delete
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

run_job() {  # job delay_us
  # Fixed width: no job's channel name is part of another's.
  local i=$1 delay_us=$2 chan
  chan=$(printf 'stopbench-%d-%05d' $$ "$1")
  local out="$work/$i.hevc" log="$work/$i.log" pids="$work/$i.pids"
  local t0 ctl_pid ctl_start wpid="" wstart="" rc result="" stop_at end left=0 shm n
  t0=$(now_us)
  # A background job starts with SIGINT ignored; the controller gets the defaults.
  env --default-signal=INT,TERM,HUP,QUIT "$ctl" --worker "$worker" --size 64x64 --rate 25 \
    --opts "--preset ultrafast" --timeout "$timeout_s" --quiet --channel "$chan" \
    "$work/clip.yuv" "$out" </dev/null >/dev/null 2>"$log" &
  ctl_pid=$!
  ctl_start=$(proc_stat "$ctl_pid" | cut -d' ' -f2)
  echo "$ctl_pid $ctl_start" >"$pids"

  # The shell reaps its children at once, so a gone controller is an ended one.
  while :; do
    alive_as "$ctl_pid" "$ctl_start" || { result=ended-before-stop; break; }
    if [ -z "$wpid" ] && wpid=$(find_worker "$ctl_pid"); then
      wstart=$(proc_stat "$wpid" | cut -d' ' -f2)
      echo "$wpid $wstart" >>"$pids"
    fi
    [ $(( $(now_us) - t0 )) -ge "$delay_us" ] && break
    sleep "$poll"
  done
  if [ -z "$result" ] && ! { [ -n "$wpid" ] && alive_as "$wpid" "$wstart"; }; then
    result=no-worker
  fi

  if [ -z "$result" ]; then
    stop_at=$(now_us)
    kill -STOP "$wpid"
    while :; do
      end=$(( $(now_us) - stop_at ))
      alive_as "$ctl_pid" "$ctl_start" || { result=$end; break; }
      if [ "$end" -ge "$give_up_us" ]; then
        result=stuck
        alive_as "$wpid" "$wstart" && kill -CONT "$wpid"
        kill -KILL "$ctl_pid"
        alive_as "$wpid" "$wstart" && kill -KILL "$wpid"
        break
      fi
      sleep "$poll"
    done
  fi
  { wait "$ctl_pid"; rc=$?; } 2>/dev/null

  # A worker still there a second after its controller is left behind.
  if [ -n "$wpid" ]; then
    for n in $(seq 20); do alive_as "$wpid" "$wstart" || break; sleep "$poll"; done
    if alive_as "$wpid" "$wstart"; then
      left=1
      kill -CONT "$wpid"; kill -KILL "$wpid"
    fi
  fi
  shm=$(ls /dev/shm 2>/dev/null | grep -F -e "$chan" | wc -l)
  find /dev/shm -maxdepth 1 -name "*$chan*" -delete 2>/dev/null
  rm -f "$out"

  case $result in
    ended-before-stop|no-worker|stuck) ;;
    *) result=$(secs "$result") ;;
  esac
  echo "$result $rc $left $shm" >>"$work/results"
  printf 'job %3d  stop at %s s  end %-17s  rc %3d  worker left %d  shm left %d  %s\n' \
    "$i" "$(secs "$delay_us")" "$result" "$rc" "$left" "$shm" "$(tail -n 1 "$log")"
}

head -c $(( 64 * 64 * 3 / 2 * pictures )) /dev/urandom >"$work/clip.yuv"
for _ in $(seq "$busy"); do
  ( while :; do :; done ) &
  busy_pids+=($!)
done

echo "stopped_worker: $jobs jobs, $parallel at a time, --timeout $timeout_s, $pictures pictures," \
  "$busy busy loops, $(nproc) cores"
for i in $(seq "$jobs"); do
  while [ "$(jobs -rp | wc -l)" -ge $(( parallel + busy )) ]; do wait -n; done
  # Drawn here: a subshell's RANDOM is seeded anew.
  delay_us=$(( 1500000 + RANDOM * 4501000 / 32768 ))
  run_job "$i" "$delay_us" &
  job_pids+=($!)
done
# Jobs that wait -n took are no children any more.
for pid in "${job_pids[@]}"; do wait "$pid" 2>/dev/null; done
echo "load while running: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v within="$within_us" -v t="$timeout_s" '
  { e = $1; wl += $3; sl += $4
    if (e == "stuck") stuck++
    else if (e ~ /^[0-9]/) { v[++n] = e; if (e * 1000000 <= within) ok++; else late++ }
    else other[e]++ }
  END {
    stopped = n + stuck
    printf "ended within %d s: %d of %d stopped; later: %d; stuck: %d\n", t + 12, ok, stopped, late, stuck
    for (k in other) printf "not stopped (%s): %d\n", k, other[k]
    if (n) {
      for (a = 2; a <= n; a++) for (b = a; b > 1 && v[b - 1] + 0 > v[b] + 0; b--) { x = v[b]; v[b] = v[b - 1]; v[b - 1] = x }
      med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "end after stop (ended jobs): median %.3f s, max %.3f s\n", med, v[n]
    }
    printf "workers left behind: %d; /dev/shm objects left: %d\n", wl, sl
  }' "$work/results"
