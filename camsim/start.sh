# Sourced by scripts that need the virtual camera on loopback:
#   camsim_start PROGRAM OUTFILE [options...]
# starts it in the background (its standard input empty), waits for it to say its ports and sets
# CAMSIM_PID, CAMSIM_HTTP and CAMSIM_BINARY. Returns 1 (after printing what it said, and stopping
# it) when it did not start.
#   camsim_stop
# stops the camera camsim_start started, if it still runs; safe to call any number of times, so it
# belongs in the caller's exit trap.
CAMSIM_PID=
camsim_start() {
  local program=$1 out=$2
  shift 2
  "$program" --port 0 "$@" </dev/null >"$out" 2>&1 &
  CAMSIM_PID=$!
  local _
  for _ in $(seq 1 150); do
    grep -q '^swflag' "$out" 2>/dev/null && break
    sleep 0.1
  done
  CAMSIM_HTTP=$(awk '/^http /{split($2,a,":");print a[2]}' "$out")
  CAMSIM_BINARY=$(awk '/^binary /{split($2,a,":");print a[2]}' "$out")
  if [ -z "$CAMSIM_HTTP" ] || [ -z "$CAMSIM_BINARY" ]; then
    echo "the virtual camera did not start:" >&2
    cat "$out" >&2
    camsim_stop
    return 1
  fi
}
camsim_stop() {
  [ -n "${CAMSIM_PID:-}" ] || return 0
  kill "$CAMSIM_PID" 2>/dev/null || true
  wait "$CAMSIM_PID" 2>/dev/null || true
  CAMSIM_PID=
}
