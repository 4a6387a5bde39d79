#!/usr/bin/env bash
# The demo: the virtual camera on loopback, and kestrova-host running pages/demo.js against it.
#   pages/demo.sh BUILD_DIR OUT_DIR
# Shows the page's progress as it goes, then what ffprobe reads in the recording and where the
# results are. OUT_DIR is emptied first. Used by `./run demo` and by the demo's test.
set -euo pipefail
bin=$1
out=$2
pages=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
. "$pages/../camsim/start.sh"
page=
cleanup() {
  if [ -n "$page" ]; then
    kill "$page" 2>/dev/null || true
    wait "$page" 2>/dev/null || true
  fi
  camsim_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The virtual camera, on loopback only.
snapshot=()
[ -n "${KESTROVA_DEMO_SNAPSHOT:-}" ] && snapshot=(--snapshot "$KESTROVA_DEMO_SNAPSHOT")
camsim_start "$bin/camsim/kestrova-camsim" "$out/camsim.out" "${snapshot[@]}" || { echo "demo: no camera" >&2; exit 1; }
http=$CAMSIM_HTTP
binary=$CAMSIM_BINARY
echo "== virtual camera on 127.0.0.1: web port $http, binary port $binary"
echo "== kestrova-host runs pages/demo.js against it"
KESTROVA_BUNDLE_DIR="$out/bundle" KESTROVA_AUDIO="${KESTROVA_AUDIO:-null}" \
  "$bin/host/kestrova-host" "$pages/demo.js" --plugin "$bin/plugin/libkestrova.so" --size 640x360 \
  --arg camera=127.0.0.1 --arg port="$binary" --arg webport="$http" --arg out="$out" --timeout 120 \
  >"$out/page.log" 2>&1 &
page=$!
# Progress as it happens: the page's own lines.
tail -n +1 -f "$out/page.log" --pid "$page" 2>/dev/null | sed -u 's/^\(restart -- \)*//' | grep --line-buffered '^\[demo\]' || true
rc=0
wait "$page" || rc=$?
page=
grep '^  callback' "$out/page.log" | sed 's/^  callback //' >"$out/callbacks.log" || true
if [ "$rc" != 0 ]; then
  echo "demo: the page failed (exit code $rc):" >&2
  sed 's/^\(restart -- \)*//' "$out/page.log" | grep -v '^  callback\|^size -- talk\|^0000--' | tail -n 20 >&2
  exit 1
fi
avis=$(find "$out/records" -name '*.avi' | sort)
if [ -z "$avis" ]; then
  echo "demo: no recording was made" >&2
  exit 1
fi
# Switching the sound on starts a new file, so the recording is one file or more.
echo "== the recording, as ffprobe reads it"
for avi in $avis; do
  echo "   ${avi#$out/}:"
  ffprobe -v error -count_packets -show_entries stream=codec_name,width,height,sample_rate,nb_read_packets \
    -show_entries format=duration -of compact=p=0:nk=0 "$avi" | sed 's/^/     /'
done
echo "== results in $out"
echo "   live.png        the page with live video"
echo "   fullscreen.png  the screen in full-screen mode"
echo "   snapshot.jpg    the camera's snapshot, saved from its window"
echo "   records/        the local recording ($(echo "$avis" | wc -l) file(s))"
echo "   callbacks.log   every report the page received ($(wc -l <"$out/callbacks.log") lines)"
echo "demo: done"
