#!/usr/bin/env bash
# Builds the front end and compiles it into a GResource C source.
# usage: build-ui.sh <ui source dir or ""> <output dir> <resources.c> <placeholder dir>
# The type check and the lint run as tests (ctest ui_typecheck, ui_lint).
# The web addresses the page opens come from VITE_VKCM_* in the environment.
set -euo pipefail
ui_dir=$1 out=$2 target=$3 placeholder=$4
rm -rf "$out"
if [ -n "$ui_dir" ]; then
  (cd "$ui_dir" && npx vite build --logLevel warn --outDir "$out" --emptyOutDir)
else
  mkdir -p "$out" && cp -r "$placeholder"/. "$out"/
fi
xml="$out.gresource.xml"
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources><gresource prefix="/com/velmora/manager/ui">'
  (cd "$out" && find . -type f | sort | sed 's|^\./||') | while read -r f; do
    echo "  <file>$f</file>"
  done
  echo '</gresource></gresources>'
} > "$xml"
glib-compile-resources --sourcedir="$out" --generate-source --c-name=vkcm_ui --manual-register --target="$target" "$xml"
