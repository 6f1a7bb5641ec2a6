#!/usr/bin/env bash
# Runs a command on a private virtual X display (Xvfb, 1024x900, 24 bits, or
# the screen VKCM_SCREEN names in Xvfb's form, such as 800x600x24).
# The server takes the first free display number itself and reports it
# (-displayfd), so displays started side by side (ctest -j, several builds
# on one machine) never pick the same number. The command's exit status is
# this script's.
set -euo pipefail

dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

: >"$dir/display"
screen=${VKCM_SCREEN:-1024x900x24}
if ! [[ "$screen" =~ ^[0-9]+x[0-9]+x[0-9]+$ ]]; then
  echo "with_display.sh: VKCM_SCREEN is not WIDTHxHEIGHTxDEPTH: $screen" >&2
  exit 2
fi
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!

# The number is written, with a line feed, once the server takes clients.
display=""
for _ in $(seq 600); do
  # read succeeds on a whole line only.
  if IFS= read -r display <"$dir/display"; then break; fi
  display=""
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "with_display.sh: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2 || true
  exit 1
fi

export DISPLAY=":$display"
unset WAYLAND_DISPLAY
status=0
"$@" || status=$?
exit "$status"
