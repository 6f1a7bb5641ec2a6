#!/usr/bin/env bash
# Builds a release of Velmora Manager for the self-update: the application
# folder as a gzip-compressed tar archive, its minisign signature, and the
# release manifest "latest.json" that announces it for this platform.
#
#   scripts/make-release.sh [options]
#     --build-dir DIR  build folder whose bin/ holds velmora-manager and unrar
#                      (default: build)
#     --app-dir DIR    archive this prepared application folder instead
#     --key FILE       minisign secret key (default: $VKCM_RELEASE_KEY)
#     --out DIR        output folder (default: BUILD_DIR/release)
#     --version V      release version (default: the version the build reports)
#     --notes TEXT     release notes for the manifest (default: empty)
#     --base-url URL   address under which the archive is published
#                      (default: the folder of the build's update endpoint)
#     --platform KEY   platform key (default: linux-<machine>)
#     --flat           pack the folder's entries at the archive's top, as
#                      earlier releases were: copies whose updater predates
#                      the release's own folder accept only that layout
#
# The archive holds one folder, velmora-manager-VERSION-PLATFORM/, so that
# unpacking it anywhere gives the application a folder of its own: the
# application folder's contents, plain files and folders only, plus the
# marker file ".velmora-release" (the updater replaces only a folder that
# has it: unpack a release to install it) and the list of the release's
# files ".velmora-files" (sha256sum lines; the updater never replaces a
# folder that holds anything else). The marker and the signature's trusted
# comment both read "velmora-manager VERSION PLATFORM": the updater installs
# the archive only when they name the version the manifest announces and
# its own platform.
# The manifest's signature is the base64 text of the signature file, as the
# updater reads it.
set -euo pipefail

die() { echo "make-release: $*" >&2; exit 1; }

build_dir=build
app_dir=""
key="${VKCM_RELEASE_KEY:-}"
out=""
version=""
notes=""
base_url=""
platform=""
flat=0

while (($#)); do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --app-dir) app_dir="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --base-url) base_url="$2"; shift 2 ;;
    --platform) platform="$2"; shift 2 ;;
    --flat) flat=1; shift ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
done

command -v minisign >/dev/null || die "minisign is not installed (scripts/setup.sh installs it)"
[ -n "$key" ] || die "no signing key: pass --key FILE or set VKCM_RELEASE_KEY"
[ -f "$key" ] || die "the signing key $key does not exist"

cache="$build_dir/CMakeCache.txt"
cache_value() { [ -f "$cache" ] && sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n1; }

if [ -z "$version" ]; then
  version="$(cache_value VKCM_BUILD_VERSION)"
  [ -n "$version" ] || die "no version: pass --version or build first"
elif [ -z "$app_dir" ] && built="$(cache_value VKCM_BUILD_VERSION)" && [ -n "$built" ] && [ "$built" != "$version" ]; then
  # The programs would go on reporting their own version after the update.
  die "the build in $build_dir reports version $built, not $version: configure it with -DVKCM_VERSION=$version"
fi
if [ -z "$platform" ]; then
  case "$(uname -m)" in
    x86_64|amd64) platform=linux-x86_64 ;;
    aarch64|arm64) platform=linux-aarch64 ;;
    *) platform="linux-$(uname -m)" ;;
  esac
fi
if [ -z "$base_url" ]; then
  endpoint="$(cache_value VKCM_UPDATE_ENDPOINT)"
  [ -n "$endpoint" ] || die "no base URL: pass --base-url"
  base_url="${endpoint%/*}"
fi
base_url="${base_url%/}"
[ -n "$out" ] || out="$build_dir/release"

top="velmora-manager-$version-$platform"
stage_root="$(mktemp -d)"
trap 'rm -rf "$stage_root"' EXIT
stage="$stage_root/$top"
mkdir "$stage"
if [ -n "$app_dir" ]; then
  [ -d "$app_dir" ] || die "$app_dir is not a folder"
  cp -R "$app_dir/." "$stage/"
else
  for tool in velmora-manager unrar; do
    [ -x "$build_dir/bin/$tool" ] || die "$build_dir/bin/$tool is missing: build first"
    install -m 0755 "$build_dir/bin/$tool" "$stage/$tool"
  done
  # The bridge's web process extension (without it the page still gets its
  # answers, by a slower way).
  if [ -f "$build_dir/bin/web-extensions/libvelmora-bridge.so" ]; then
    install -D -m 0755 "$build_dir/bin/web-extensions/libvelmora-bridge.so" "$stage/web-extensions/libvelmora-bridge.so"
  fi
fi
# The marker that tells the updater this folder came from a release.
printf 'velmora-manager %s %s\n' "$version" "$platform" >"$stage/.velmora-release"
[ -x "$stage/velmora-manager" ] && [ -f "$stage/velmora-manager" ] ||
  die "the application folder has no executable velmora-manager"
odd="$(find "$stage" -mindepth 1 ! -type f ! -type d -printf '%P\n' | head -n5)"
[ -z "$odd" ] || die "the application folder holds entries that are neither files nor folders: $odd"
empty="$(find "$stage" -mindepth 1 -type d -empty -printf '%P\n' | head -n5)"
[ -z "$empty" ] || die "the application folder holds empty folders, which the file list cannot name: $empty"
odd="$(find "$stage" -mindepth 1 \( -name '*\\*' -o -name $'*\n*' \) -printf '%P\n' | head -n5)"
[ -z "$odd" ] || die "the application folder holds names with a backslash or a line feed: $odd"
# The release's own files (all but the marker and the list), one
# "SHA256  name" line each.
rm -f "$stage/.velmora-files"
(cd "$stage" && find . -mindepth 1 -type f ! -path ./.velmora-release -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 -r sha256sum --) >"$stage_root/files"
mv "$stage_root/files" "$stage/.velmora-files"

if ((flat)); then content=(-C "$stage" .); else content=(-C "$stage_root" "$top"); fi
mkdir -p "$out"
name="velmora-manager-$version-$platform.tar.gz"
archive="$out/$name"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
    --mode='u+rwX,go+rX,go-w' --format=gnu -cf - "${content[@]}" | gzip -9n >"$archive"

minisign -S -s "$key" -m "$archive" -x "$archive.minisig" \
  -t "velmora-manager $version $platform" >/dev/null

python3 - "$out/latest.json" "$version" "$notes" "$platform" "$base_url/$name" "$archive.minisig" <<'PY'
import base64, datetime, json, sys
path, version, notes, platform, url, sig_file = sys.argv[1:]
with open(sig_file, "rb") as f:
    signature = base64.b64encode(f.read()).decode("ascii")
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"signature": signature, "url": url}},
}
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY

echo "$archive"
echo "$archive.minisig"
echo "$out/latest.json"
