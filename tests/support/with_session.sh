#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring and
# a throwaway HOME, so keyring tests use a real Secret Service and never the
# user's own. The command's exit status is this script's.
set -euo pipefail
if [ -z "${VKCM_IN_SESSION:-}" ]; then
  export VKCM_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
unset VKCM_IN_SESSION

home=$(mktemp -d)
keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Nothing may prompt on a real screen: the keyring below never needs to.
# End-to-end tests keep their virtual display (VKCM_KEEP_DISPLAY=1).
if [ -z "${VKCM_KEEP_DISPLAY:-}" ]; then unset DISPLAY WAYLAND_DISPLAY; fi
unset GNOME_KEYRING_CONTROL

# A fresh login keyring, created and unlocked with a random password that
# lives only for this run (it passes through a pipe, never the command line).
# The daemon is this script's own child, so it can be ended by its id.
head -c 24 /dev/urandom | base64 | tr -d '\n' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.env" 2>"$home/keyring.log" &
keyring_pid=$!

has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
for _ in $(seq 300); do
  has_owner && break
  kill -0 "$keyring_pid" 2>/dev/null || break
  sleep 0.1
done
if ! has_owner; then
  echo "with_session.sh: the keyring did not start" >&2
  cat "$home/keyring.log" >&2 || true
  exit 1
fi

export VKCM_PRIVATE_KEYRING=1
status=0
"$@" || status=$?
exit "$status"
