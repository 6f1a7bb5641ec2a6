#!/usr/bin/env bash
# Runs the C++ suites again and again, side by side, to make a flaky test
# show before it lands: COPIES copies of every suite at once, each one
# repeating its tests REPEAT times in a shuffled order, with LOAD busy
# processes beside them. It asserts nothing of its own; a copy that fails
# is named with its failed tests, and its whole output is kept.
#
# usage: stress.sh <build folder> [copies (4)] [repeat (5)] [load (0)] [ctest -R pattern]
set -euo pipefail
build=$(cd "$1" && pwd)
copies=${2:-4}
repeat=${3:-5}
load=${4:-0}
only=${5:-}
out="$build/stress"
rm -rf "$out"
mkdir -p "$out"

# The suites' command lines, as ctest runs them (label "unit"), one per line:
# the name, a tab, the words of the command separated by tabs.
mapfile -t suites < <(cd "$build" && ctest -L unit ${only:+-R "$only"} --show-only=json-v1 | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    print("\t".join([test["name"]] + test["command"]))')
if ((${#suites[@]} == 0)); then
  echo "stress: no suite to run" >&2
  exit 1
fi

busy=()
copies_running=()
stop_all() {
  for pid in "${busy[@]}" "${copies_running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
for _ in $(seq "$load"); do
  (while :; do :; done) &
  busy+=($!)
done

logs=()
for line in "${suites[@]}"; do
  IFS=$'\t' read -r -a words <<<"$line"
  name=${words[0]}
  for copy in $(seq "$copies"); do
    log="$out/$name.$copy.log"
    (cd "$build" && exec "${words[@]:1}" --gtest_repeat="$repeat" --gtest_shuffle) >"$log" 2>&1 &
    copies_running+=($!)
    logs+=("$log")
  done
done

failed=0
for i in "${!copies_running[@]}"; do
  if ! wait "${copies_running[$i]}"; then
    failed=1
    echo "stress: failed: ${logs[$i]}"
    grep -E '^\[  FAILED  \] [^ ]+\.[^ ]+' "${logs[$i]}" | sort -u || true
  fi
done
copies_running=()
if ((failed == 0)); then echo "stress: every copy passed (outputs in $out)"; fi
exit "$failed"
