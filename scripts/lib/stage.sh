# Sourced by .ci/run and scripts/test: `stage NAME COMMAND...` runs one stage of the run and, when
# QOR_STAGE_LOG names a file, appends one line to it: the stage, its wall-clock seconds and the CPU
# seconds (user and system) of everything it started and waited for. A failing stage is recorded,
# then ends the run with its status.
#
# `stage_background NAME COMMAND...` starts a stage beside the ones that follow (its output goes to
# a file, not between theirs), and `stage_wait NAME` waits for it, shows its output and ends the run
# if it failed. Stages that run side by side each count only their own CPU seconds.
stage() {
  local name=$1
  shift
  local start end status=0 cpu
  cpu=$(mktemp "${TMPDIR:-/tmp}/qor-stage.XXXXXX")
  start=$(date +%s.%N)
  # In a subshell of its own, whose children are the stage's alone.
  (
    status=0
    "$@" || status=$?
    stage_cpu >"$cpu"
    exit "$status"
  ) || status=$?
  end=$(date +%s.%N)
  if [ -n "${QOR_STAGE_LOG:-}" ]; then
    awk -v n="$name" -v s="$start" -v e="$end" -v c="$(cat "$cpu")" -v st="$status" 'BEGIN {
      split(c, x)
      printf "%-16s %6.0f s wall %7.0f s user %6.0f s sys%s\n", n, e - s, x[1], x[2],
             (st == 0 ? "" : "  FAILED (" st ")") }' >>"$QOR_STAGE_LOG"
  fi
  rm -f "$cpu"
  [ "$status" -eq 0 ] || exit "$status"
}

# The user and system seconds of the current (sub)shell's finished children: cutime and cstime of
# its /proc/PID/stat.
stage_cpu() {
  local tick
  tick=$(getconf CLK_TCK)
  awk -v t="$tick" '{ sub(/^.*\) /, ""); printf "%.2f %.2f\n", $14 / t, $15 / t }' "/proc/$BASHPID/stat"
}

declare -A stage_pids stage_outputs

# `stage_behind COMMAND...` runs COMMAND at the lowest priority, for a background stage that
# computes beside stages that mostly wait. A background stage has a session of its own, and where
# the kernel groups the scheduling of sessions (autogroup) a process's nice value counts only
# within its session, so the session's group is lowered as well.
stage_behind() {
  echo 19 >"/proc/$BASHPID/autogroup" 2>/dev/null || true
  nice -n 19 "$@"
}

stage_background() {
  local name=$1
  shift
  stage_outputs[$name]=$(mktemp "${TMPDIR:-/tmp}/qor-stage-$name.XXXXXX")
  echo "== $name: started beside the next stages; its output follows when it ends"
  # A process group of its own (a background job of a script is no group leader, so setsid needs
  # no fork and the group is the job's pid), which stage_stop_background ends as a whole.
  setsid bash -c '. scripts/lib/stage.sh && stage "$@"' stage "$name" "$@" >"${stage_outputs[$name]}" 2>&1 &
  stage_pids[$name]=$!
  trap stage_stop_background EXIT
}

# Ends every background stage still running, with everything it started (the run ends early).
stage_stop_background() {
  local pid
  for pid in "${stage_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
}

stage_wait() {
  local name=$1 status=0
  wait "${stage_pids[$name]}" || status=$?
  unset "stage_pids[$name]"
  echo "== $name: output"
  cat "${stage_outputs[$name]}"
  rm -f "${stage_outputs[$name]}"
  [ "$status" -eq 0 ] || { echo "== $name failed ($status)"; exit "$status"; }
}
