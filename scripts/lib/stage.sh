# Sourced by .ci/run and scripts/test: `stage NAME COMMAND...` runs one stage of the run and, when
# QOR_STAGE_LOG names a file, appends one line to it: the stage, its wall-clock seconds and the CPU
# seconds (user and system) of everything it started. A failing stage is recorded, then ends the run.
stage() {
  local name=$1
  shift
  local start end status=0
  local -a before after
  start=$(date +%s.%N)
  read -r -a before < <(stage_cpu)
  "$@" || status=$?
  end=$(date +%s.%N)
  read -r -a after < <(stage_cpu)
  if [ -n "${QOR_STAGE_LOG:-}" ]; then
    awk -v n="$name" -v s="$start" -v e="$end" -v u0="${before[0]}" -v s0="${before[1]}" \
      -v u1="${after[0]}" -v s1="${after[1]}" -v st="$status" \
      'BEGIN { printf "%-22s %7.0f s wall %7.0f s user %6.0f s sys%s\n", n, e - s, u1 - u0, s1 - s0,
               (st == 0 ? "" : "  FAILED (" st ")") }' >>"$QOR_STAGE_LOG"
  fi
  [ "$status" -eq 0 ] || exit "$status"
}

# The user and system seconds of this shell's finished children, from bash's `times`.
stage_cpu() {
  times | awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.2f %.2f\n", u[1] * 60 + u[2], s[1] * 60 + s[2] }'
}
