#!/usr/bin/env bash
# Installs what building, running and testing Velmora Manager needs on Debian.
# Idempotent: only packages that are missing are installed; npm ci runs only
# when the lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libsodium-dev libsecret-1-dev libnotify-dev libarchive-dev zlib1g-dev libdeflate-dev libb2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  libarchive-tools unar minisign curl openssl python3 sqlite3 procps time
  python3-gi gir1.2-gtk-3.0
)

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from outside Debian (an image's own node): accept the commands.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Another install (a second checkout's set-up, the system's own updates)
  # may hold the package lock: wait for it rather than fail.
  apt=(apt-get -o DPkg::Lock::Timeout=1800)
  $SUDO "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front end packages, from the committed lock file.
stamp=ui/node_modules/.lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
  cp ui/package-lock.json "$stamp"
fi
