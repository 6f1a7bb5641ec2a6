#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring and
# a throwaway HOME, so keyring tests use a real Secret Service and never the
# user's own.
set -euo pipefail
if [ -z "${VKCM_IN_SESSION:-}" ]; then
  export VKCM_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# An empty password creates and unlocks the login keyring.
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
"$@"
