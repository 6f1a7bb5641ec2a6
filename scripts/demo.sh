#!/usr/bin/env bash
# `make demo`: the app against the project's fake store with the demo
# catalogue (tests/e2e/demo_catalogue.py, the same data the end-to-end tests
# use), on the user's display but in a throwaway folder: its own HOME, a
# private D-Bus session whose socket lives in that folder, and a keyring of
# its own (tests/support/with_session.sh). Never the user's data folder or
# keyring entry. Prints the demo accounts; closing the window stops the
# store, ends what the demo started and removes the folder.
#
#   scripts/demo.sh [BUILD_DIR]     (default: build; `make demo` builds it)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd)" ||
  { echo "demo: no build folder ${1:-$root/build}: build first (make demo does)" >&2; exit 1; }
for tool in velmora-manager-test velmora-manager-test-next unrar vkcm-fixture-rar; do
  [ -x "$build/bin/$tool" ] || { echo "demo: $build/bin/$tool is missing: build first (make demo does)" >&2; exit 1; }
done
for tool in dbus-run-session gnome-keyring-daemon minisign openssl python3; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY or WAYLAND_DISPLAY) to show the window on" >&2
  exit 1
fi

# The throwaway HOME below would hide how to reach the display: name the X
# authority file and the Wayland socket by their full paths.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ] && [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
fi

throwaway="$(mktemp -d "${TMPDIR:-/tmp}/vkcm-demo.XXXXXXXX")"
cleanup() { rm -rf "$throwaway"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
mkdir -m 700 "$throwaway/run" "$throwaway/tmp"

# Everything started from here on, the session bus and what it starts
# included, sees only the throwaway folder as its HOME, runtime and temp
# folder. The bus listens in it rather than in /tmp.
export HOME="$throwaway/tmp" XDG_RUNTIME_DIR="$throwaway/run" TMPDIR="$throwaway/tmp" \
  XDG_DATA_HOME="$throwaway/tmp/.local/share" XDG_CONFIG_HOME="$throwaway/tmp/.config" \
  XDG_CACHE_HOME="$throwaway/tmp/.cache" PYTHONDONTWRITEBYTECODE=1 VKCM_KEEP_DISPLAY=1 VKCM_IN_SESSION=1
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS SESSION_MANAGER WEBKIT_INSPECTOR_SERVER
sed -e "s|<listen>.*</listen>|<listen>unix:dir=$throwaway/run</listen>|" \
    -e "s|<includedir>session.d</includedir>|<includedir>/usr/share/dbus-1/session.d</includedir>|" \
    /usr/share/dbus-1/session.conf >"$throwaway/session.conf"

status=0
dbus-run-session --config-file="$throwaway/session.conf" -- \
  "$root/tests/support/with_session.sh" python3 "$root/scripts/demo.py" "$build" "$throwaway" || status=$?
exit "$status"
