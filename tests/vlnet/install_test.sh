#!/bin/bash
# Installs the SDK into a scratch prefix, builds the C example with pkg-config alone, and runs it
# against the virtual camera on loopback; ffprobe reads what it saved.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/kestrova-install-XXXXXX)
. "$source/camsim/start.sh"
cleanup() {
  camsim_stop
  rm -rf "$work"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
test -f "$work/prefix/include/kestrova/vlnet.h"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$source/examples/vl_live.c" $(pkg-config --cflags --libs kestrova) \
  -o "$work/vl_live"
# The media library's headers and library come with it.
cc -std=c99 -Wall -Wextra -Werror -pedantic "$source/tests/vlnet/media_c_test.c" $(pkg-config --cflags --libs kestrova) \
  -lm -o "$work/media_c"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/media_c" "$work"
# The stand-in browser finds the installed plug-in beside it, without --plugin or a library path.
printf 'var i = host.instanceInfo(0); console.log("plugin " + i.pluginName + " " + i.pluginDescription); host.exit(0);\n' \
  >"$work/page.js"
KESTROVA_BUNDLE_DIR="$work/bundle" "$work/prefix/bin/kestrova-host" "$work/page.js" | grep -qx 'plugin Kestrova 1.0.1'
camsim_start "$work/prefix/bin/kestrova-camsim" "$work/camsim.out"
http=$CAMSIM_HTTP
binary=$CAMSIM_BINARY
LD_LIBRARY_PATH="$work/prefix/lib" "$work/vl_live" 127.0.0.1 "$binary" "$http" admin "" tcp 2 "$work/live.h264"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/live.h264")
codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$work/live.h264")
echo "ffprobe: $codec, $frames frames"
[ "$codec" = h264 ] && [ "$frames" -ge 10 ]
