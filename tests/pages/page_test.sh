#!/usr/bin/env bash
# Runs one camera page in kestrova-host against the virtual camera on loopback and checks that it
# ends well and printed every line its expectation file lists (extended regular expressions).
#   page_test.sh BUILD_DIR PAGES_DIR EXPECT_FILE PAGE [kestrova-host options...]
set -euo pipefail
bin=$1
pages=$2
expect=$3
page=$4
shift 4
work=$(mktemp -d /tmp/kestrova-page-XXXXXX)
. "$pages/../camsim/start.sh"
cleanup() {
  camsim_stop
  rm -rf "$work"
}
trap cleanup EXIT
camsim_start "$bin/camsim/kestrova-camsim" "$work/camsim.out"
http=$CAMSIM_HTTP
binary=$CAMSIM_BINARY
rc=0
KESTROVA_BUNDLE_DIR="$work/bundle" KESTROVA_AUDIO=null \
  "$bin/host/kestrova-host" "$pages/$page" --plugin "$bin/plugin/libkestrova.so" \
  --arg camera=127.0.0.1 --arg port="$binary" --arg webport="$http" --arg out="$work" --arg quiet=1 \
  --timeout 120 "$@" >"$work/page.log" 2>&1 || rc=$?
# The speaker's restart line has no line end of its own.
sed 's/^\(restart -- \)*//' "$work/page.log" | grep -v '^size -- talk\|^0000--' >"$work/clean.log" || true
cat "$work/clean.log"
if [ "$rc" != 0 ]; then
  echo "page_test: $page ended with exit code $rc" >&2
  exit 1
fi
missing=0
while IFS= read -r pattern; do
  [ -z "$pattern" ] && continue
  if ! grep -Eq -- "$pattern" "$work/clean.log"; then
    echo "page_test: $page did not print a line matching: $pattern" >&2
    missing=1
  fi
done <"$expect"
exit $missing
