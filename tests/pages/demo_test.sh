#!/usr/bin/env bash
# The demo as a person runs it: every step reported, every result file there, the snapshot byte for
# byte the camera's, the recording readable by ffprobe.
set -euo pipefail
bin=$1
pages=$2
work=$(mktemp -d /tmp/kestrova-demo-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240 -frames:v 1 "$work/camera.jpg"
KESTROVA_DEMO_SNAPSHOT="$work/camera.jpg" "$pages/demo.sh" "$bin" "$work/out" | tee "$work/demo.log"
for step in "logged in to the camera" "first picture shown" "recording started" "snapshot saved" \
            "full screen shown and left" "talk sent to the camera" "recording stopped" "SD-card playback: " \
            "demo: done"; do
  grep -q "$step" "$work/demo.log" || { echo "demo_test: no \"$step\"" >&2; exit 1; }
done
for f in live.png fullscreen.png snapshot.jpg callbacks.log; do
  [ -s "$work/out/$f" ] || { echo "demo_test: $f missing" >&2; exit 1; }
done
cmp "$work/camera.jpg" "$work/out/snapshot.jpg"
grep -q 'codec_name=h264|width=640|height=360' "$work/demo.log"
grep -q 'codec_name=pcm_s16le|sample_rate=8000' "$work/demo.log"
