#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs built from bench/*.cpp,
# then the scripts bench/*.sh and bench/*.py. Figures are reported, never
# asserted.
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
[ -d "$bin" ] || bin="$build/bin"
for src in "$root"/bench/*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  echo "== $name"
  "$bin/$name" --benchmark_min_time=0.2 || echo "$name failed"
done
for script in "$root"/bench/*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  bash "$script" "$bin" || echo "$(basename "$script") failed"
done
echo "== app_bench.py"
xvfb-run -a -s "-screen 0 1024x900x24" dbus-run-session -- python3 "$root/bench/app_bench.py" "$bin/velmora-manager-test" 2>/dev/null \
  || echo "app_bench.py failed"
echo "== window_bench.py"
xvfb-run -a -s "-screen 0 1024x900x24" dbus-run-session -- python3 "$root/bench/window_bench.py" \
  "$bin/velmora-manager-test" "$bin/bare_window" "$(dirname "$bin")/src/shell/ui-dist" 2>/dev/null \
  || echo "window_bench.py failed"
echo "== frame_bench.py"
VKCM_KEEP_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x900x24" "$root/tests/support/with_session.sh" \
  python3 "$root/bench/frame_bench.py" "$bin/velmora-manager-test" "$(dirname "$bin")" 2>/dev/null \
  || echo "frame_bench.py failed"
echo "== downloads_bench.py"
VKCM_KEEP_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x900x24" "$root/tests/support/with_session.sh" \
  python3 "$root/bench/downloads_bench.py" "$bin/velmora-manager-test" "$(dirname "$bin")" 2>/dev/null \
  || echo "downloads_bench.py failed"
