#!/usr/bin/env bash
# Installs what is missing, builds the program (in build-run/, so that it leaves the test
# build's settings in build/ alone) and starts it:
#   tools/run.sh          on the display of the desktop session it is started from
#   tools/run.sh --xvfb   on a virtual display of its own (Xvfb, installed first when
#                         missing), for a machine without a display, as over ssh
set -euo pipefail
cd "$(dirname "$0")/.."
virtual=0
case "${1:-}" in
  "") ;;
  --xvfb) virtual=1 ;;
  *) echo "usage: tools/run.sh [--xvfb]" >&2; exit 2 ;;
esac
if ((!virtual)) && [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "tools/run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the programmer is a desktop program; start this from a desktop session, or run tools/run.sh --xvfb for a virtual display (installs Xvfb)." >&2
  exit 1
fi
if ((virtual)); then
  tools/install-deps.sh xvfb
else
  tools/install-deps.sh run
fi
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build-run --target vantrel9-programmer
if ((virtual)); then
  # The X platform, whatever the session around asked for; -noreset keeps the server up
  # however its clients come and go.
  unset WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb
  exec xvfb-run -a -s "-noreset -screen 0 1280x1024x24" build-run/shell/vantrel9-programmer
fi
exec build-run/shell/vantrel9-programmer
