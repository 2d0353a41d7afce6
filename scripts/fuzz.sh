#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang with AddressSanitizer and
# UBSan) and runs each for SECONDS (default 60), one after another.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Seeds come from fuzz/corpus/<target>; what the fuzzer adds goes to
# build-fuzz/corpus/<target>, faults to build-fuzz/artifacts/<target>/ and
# each target's log to build-fuzz/logs/<target>.log. Exit status 1 when a
# target found a fault. A fault's input, once fixed, belongs in
# fuzz/corpus/<target>/ so that the corpus replay test keeps it found.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(zip_archive fsp_replies medium_descriptor json_records error_catalogue library_responses command_line
    zip_scan rescue child_output)
fi
jobs=${FUZZ_BUILD_JOBS:-2}
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz_all -j"$jobs"
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/artifacts/$t" build-fuzz/logs
  log="build-fuzz/logs/$t.log"
  echo "=== fuzz $t (${seconds} s) ==="
  if ! "build-fuzz/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t/" \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "FAULT in $t: see $log and build-fuzz/artifacts/$t/"
    tail -n 40 "$log"
    status=1
  fi
  grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -n 1 || true
  grep -E 'stat::number_of_executed_units' "$log" || true
done
exit $status
