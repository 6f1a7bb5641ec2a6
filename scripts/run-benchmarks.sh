#!/usr/bin/env bash
# Runs every benchmark in bench/: the programs built from bench/*.cpp, then
# the scripts bench/*.sh and bench/*.py (the window ones under a virtual
# display). Each prints the app's figure, its reference's from the same run
# and their ratio. Figures are reported, never asserted.
# usage: run-benchmarks.sh [build folder]
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
[ -d "$bin" ] || bin="$build/bin"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The programs: Google Benchmark ones take the runner's options, the others
# ignore them. Their JSON results stay in $out for the ratio lines below.
for src in "$root"/bench/*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  echo "== $name"
  "$bin/$name" --benchmark_min_time=0.2 --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    || echo "$name failed"
  # db_answer prints both times but no ratio: it comes from its results.
  if [ "$name" = db_answer ] && [ -s "$out/$name.json" ]; then
    python3 - "$out/$name.json" <<'EOF' || echo "db_answer: no ratio (results unreadable)"
import json, sys
times = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
app = next(t for n, t in times.items() if n.startswith("BM_GetLibrariesAnswer"))
ref = next(t for n, t in times.items() if n.startswith("BM_GetLibrariesTreeReference"))
print(f"10,000-library answer in the host: app {app:.1f} ms, reference (read into a JSON tree, then serialised)"
      f" {ref:.1f} ms, ratio app/reference {app / ref:.2f} (aim: the app at most 30 ms)")
EOF
  fi
done

for script in "$root"/bench/*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  bash "$script" "$bin" || echo "$(basename "$script") failed"
done

# The scripts drive the real window under a virtual display: in a private
# D-Bus session, or with a keyring too (with_session.sh) where they sign in.
# A script's error output is shown only when it fails.
run_window() {  # <script> <session: dbus | keyring> <arguments...>
  local name=$1 session=$2
  shift 2
  local launch=(dbus-run-session --)
  [ "$session" = keyring ] && launch=(env VKCM_KEEP_DISPLAY=1 "$root/tests/support/with_session.sh")
  echo "== $name"
  if ! "$root/tests/support/with_display.sh" "${launch[@]}" python3 "$root/bench/$name" "$@" 2>"$out/$name.err"; then
    echo "$name failed:"
    tail -n 20 "$out/$name.err"
  fi
}
app="$bin/velmora-manager-test"
build_dir=$(dirname "$bin")
for script in "$root"/bench/*.py; do
  [ -e "$script" ] || continue
  name=$(basename "$script")
  case "$name" in
    app_bench.py) run_window "$name" dbus "$app" ;;
    window_bench.py) run_window "$name" dbus "$app" "$bin/bare_window" "$build_dir/src/shell/ui-dist" ;;
    frame_bench.py | downloads_bench.py | collection_bench.py) run_window "$name" keyring "$app" "$build_dir" ;;
    *) echo "== $name"; echo "$name not run: run-benchmarks.sh does not know how to start it" ;;
  esac
done
