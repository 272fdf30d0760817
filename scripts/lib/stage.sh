# Sourced by .ci/run and scripts/test: `stage NAME COMMAND...` runs one stage of the run and, when
# QOR_STAGE_LOG names a file, appends one line to it: the stage, its wall-clock seconds and the CPU
# seconds (user and system) of everything it started and waited for. A failing stage is recorded,
# then ends the run with its status.
stage() {
  local name=$1
  shift
  local start end status=0 before after
  start=$(date +%s.%N)
  before=$(stage_cpu)
  "$@" || status=$?
  end=$(date +%s.%N)
  after=$(stage_cpu)
  if [ -n "${QOR_STAGE_LOG:-}" ]; then
    awk -v n="$name" -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v st="$status" 'BEGIN {
      split(b, x); split(a, y)
      printf "%-16s %6.0f s wall %7.0f s user %6.0f s sys%s\n", n, e - s, y[1] - x[1], y[2] - x[2],
             (st == 0 ? "" : "  FAILED (" st ")") }' >>"$QOR_STAGE_LOG"
  fi
  [ "$status" -eq 0 ] || exit "$status"
}

# The user and system seconds of this shell's finished children (cutime and cstime of its
# /proc/PID/stat, read from the shell's own entry: a subshell's would start at zero).
stage_cpu() {
  local tick
  tick=$(getconf CLK_TCK)
  awk -v t="$tick" '{ sub(/^.*\) /, ""); printf "%.2f %.2f\n", $14 / t, $15 / t }' "/proc/$$/stat"
}
