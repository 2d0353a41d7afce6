#!/usr/bin/env bash
# How the agent scales with the number of documents on the device. For each
# size: a generated device served by devemu on loopback, then, each with its
# wall time and peak memory,
#   walk         fspwalk: the listing alone, as a readout lists FMEM and EJ0
#   first        the first readout into a new archive
#   nothing-new  the readout again, with nothing new on the device
#   one-new      the readout after the device wrote one new document
#   journrezip   a repack of the resulting archive
# with each readout's ratio to the walk, the peak memory per document and the
# processor time the emulator spent on the step (its share of the wall time).
# The walk and the two later readouts are run BENCH_REPS times (default 5),
# and the walk once more before each of the later readouts: the medians
# count, and every run's time is printed. The later readouts' ratios are
# the medians of each run's ratio to the walk right before it.
# A benchmark that prints figures; it checks nothing but that each run
# succeeded. Timings are noisy on a shared machine: look at the load line.
#
#   scripts/bench-scale.sh [--wine] [DOCS...]   (default: 20000 200000)
#
# With --wine, each size is also run with the Windows programs (the windows
# build, Release) under Wine, against the same emulator, in a table of its
# own; peak memory under Wine includes Wine's own share of the process.
#
# Environment: BENCH_BUILD the Release build folder (default build-bench),
# BENCH_WORK the work folder, where generated trees are kept between runs
# by size (default /tmp/trv-bench-scale), BENCH_DOC_SIZE the documents'
# sizes in bytes (default 300-3000), BENCH_REPS the runs of each quick step.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$here/build-bench}"
work="${BENCH_WORK:-/tmp/trv-bench-scale}"
doc_size="${BENCH_DOC_SIZE:-300-3000}"
wine=0
if [ "${1:-}" = --wine ]; then
  wine=1
  shift
fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(20000 200000)
for n in "${sizes[@]}"; do
  [[ "$n" =~ ^[1-9][0-9]*$ && "$n" -ge 20 ]] || { echo "bench-scale: not a document count (20 or more): $n" >&2; exit 2; }
done
reps="${BENCH_REPS:-5}"
[[ "$reps" =~ ^[1-9][0-9]?$ ]] || { echo "bench-scale: BENCH_REPS: not a number of runs (1-99): $reps" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench-scale: needs GNU time (/usr/bin/time)" >&2; exit 2; }

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j2 --target devemu fspwalk journfetch journrezip >/dev/null
bin="$build/bin"
if [ "$wine" = 1 ]; then
  [ -f "$here/build-win/build.ninja" ] || cmake --preset windows -S "$here" >/dev/null
  cmake --build "$here/build-win" -j2 --target fspwalk journfetch journrezip >/dev/null
fi
mkdir -p "$work"

devemu_pid=""
stop_devemu() {
  if [ -n "$devemu_pid" ]; then
    kill "$devemu_pid" 2>/dev/null || true
    wait "$devemu_pid" 2>/dev/null || true
    devemu_pid=""
  fi
}
added=""
cleanup() {
  stop_devemu
  [ -z "$added" ] || rm -f "$added"
}
trap cleanup EXIT

ticks="$(getconf CLK_TCK)"
# Processor seconds devemu has used so far.
emu_cpu() {
  if [ -n "$devemu_pid" ] && [ -r "/proc/$devemu_pid/stat" ]; then
    awk -v hz="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$devemu_pid/stat"
  else
    echo 0
  fi
}

# measure LOG CMD...: runs CMD (output to LOG); sets secs, kb and emu (the
# emulator's processor seconds meanwhile).
measure() {
  local log="$1" before
  shift
  before="$(emu_cpu)"
  if ! /usr/bin/time -f '%e %M' -o "$log.time" "$@" >"$log" 2>&1; then
    echo "bench-scale: failed: $* (see $log)" >&2
    tail -5 "$log" >&2
    exit 1
  fi
  read -r secs kb <"$log.time"
  emu="$(echo "$before $(emu_cpu)" | awk '{printf "%.2f", $2 - $1}')"
}

before_each=()
# measure_reps STEP LOG CMD...: runs `before_each` (when set) and then CMD,
# reps times (LOG-1.out, ...); sets S, K, E and R for STEP: the median wall
# time, the largest peak, the emulator's median share and every run's time;
# and X, the median of each run's ratio to the walk `before_each` ran right
# before it (when it ran one: walk_too sets last_walk).
measure_reps() {
  local step="$1" log="$2" i all=() emus=() ratios=() peak=0
  shift 2
  for ((i = 1; i <= reps; i++)); do
    last_walk=""
    if [ ${#before_each[@]} -gt 0 ]; then "${before_each[@]}"; fi
    measure "$log-$i.out" "$@"
    all+=("$secs")
    emus+=("$emu")
    if ((kb > peak)); then peak="$kb"; fi
    # A run with a walk right before it: its ratio to that walk.
    if [ -n "$last_walk" ]; then
      ratios+=("$(awk -v a="$secs" -v b="$last_walk" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')")
    fi
  done
  S[$step]="$(median "${all[@]}")"
  E[$step]="$(median "${emus[@]}")"
  K[$step]="$peak"
  R[$step]="${all[*]}"
  if [ ${#ratios[@]} -gt 0 ]; then X[$step]="$(median "${ratios[@]}")"; fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# restore_archive DIR: DIR/a.zip as kept in DIR/a.keep, written to the disk.
restore_archive() {
  cp "$1/a.keep" "$1/a.zip"
  sync "$1/a.zip"
}

# steps KIND: the five steps with the Linux programs (KIND linux) or with
# the Windows ones under Wine (KIND wine), then their table. Uses n, run,
# dev and tree of the size at hand.
steps() {
  local kind="$1" pre=() exe="" out="$run/$1" step label target
  mkdir -p "$out"
  if [ "$kind" = wine ]; then
    pre=("$here/scripts/wine-run.sh")
    exe=".exe"
    local wbin="$here/build-win/bin"
    local winrun="Z:${out//\//\\}"
    walk=("${pre[@]}" "$wbin/fspwalk$exe" "$dev")
    fetch=("${pre[@]}" "$wbin/journfetch$exe" -rodzaj IP -parametry "$dev" -archiwum "$winrun\\a.zip" -logplik "$winrun\\agent.log")
    rezip=("${pre[@]}" "$wbin/journrezip$exe" -nadpisz "$winrun\\a.zip" "$winrun\\b.zip")
  else
    walk=("$bin/fspwalk" "$dev")
    fetch=("$bin/journfetch" -rodzaj IP -parametry "$dev" -archiwum "$out/a.zip" -logplik "$out/agent.log")
    rezip=("$bin/journrezip" -nadpisz "$out/a.zip" "$out/b.zip")
  fi
  declare -A S=() K=() E=() R=()
  # The quick steps are run `reps` times and their median counts (the
  # largest peak); the first readout and journrezip once. The walk is run
  # `reps` times on its own and once more right before each of the later
  # readouts, whose ratios are to that walk (the median of the runs'
  # ratios): on this kind of machine a walk's time drifts by a third from
  # one minute to the next.
  local walks=()
  declare -A X=()
  walk_too() {
    measure "$out/walk-between.out" "${walk[@]}"
    walks+=("$secs")
    last_walk="$secs"
  }
  restore_and_walk() { restore_archive "$1"; walk_too; }
  measure_reps walk "$out/walk" "${walk[@]}"
  measure "$out/first.out" "${fetch[@]}"
  S[first]="$secs"; K[first]="$kb"; E[first]="$emu"
  before_each=(walk_too)
  measure_reps nothing "$out/nothing" "${fetch[@]}"
  before_each=()
  # One new document, written as the device writes it: a new file in the
  # journal's folder, numbered after the last. Each run starts from the
  # archive as the nothing-new readouts left it.
  cp "$out/a.zip" "$out/a.keep"
  added="$tree/EJ0/DOC/$(printf '%08d' $((n + 1))).XML"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<doc nr="%d">\n</doc>\n' $((n + 1)) >"$added"
  # devemu lists a folder afresh while its time is under two seconds old; a
  # device lists its journal at the same cost whatever was just added. So
  # the emulator's listings are let settle and read once again, unmeasured,
  # and the readout meets them as warm as the nothing-new one did.
  sleep 2.5
  "$bin/fspwalk" "$dev" >"$out/walk-settle.out" 2>&1
  before_each=(restore_and_walk "$out")
  measure_reps onenew "$out/onenew" "${fetch[@]}"
  before_each=()
  R[walk]="${R[walk]} ${walks[*]}"
  # shellcheck disable=SC2086 # the runs' times, one word each
  S[walk]="$(median ${R[walk]})"
  rm -f "$added" "$out/a.keep"
  added=""
  measure "$out/rezip.out" "${rezip[@]}"
  S[rezip]="$secs"; K[rezip]="$kb"; E[rezip]="$emu"

  local files
  files="$(sed -n 's/^files //p' "$out/walk-1.out" | tr -d '\r')"
  got() { grep -a -o 'Plików do pobrania: [0-9]*' "$1" | tail -1 | sed 's/.*: //'; }
  echo "walk: $files files listed; downloads: first $(got "$out/first.out"), nothing-new $(got "$out/nothing-1.out"), one-new $(got "$out/onenew-1.out"); archive $(($(stat -c %s "$out/a.zip") / 1048576)) MB"
  echo "wall s of each run: walk ${R[walk]} ($reps alone, then one before each later readout); nothing-new ${R[nothing]}; one-new ${R[onenew]}"
  echo "x walk of nothing-new and one-new: the median of each run's ratio to the walk right before it"
  printf '%-13s %8s %9s %8s %10s %7s   %s\n' step "wall s" "peak MB" "x walk" "bytes/doc" "emu s" "target (200000: readouts; 1000000: every agent and journrezip run)"
  for step in walk first nothing onenew rezip; do
    case "$step" in
      walk) label=walk; target="";;
      first) label=first; target="peak <= 120 MB";;
      nothing) label=nothing-new; target="<= 1.3x walk, peak <= 100 MB";;
      onenew) label=one-new; target="<= 1.6x walk";;
      rezip) label=journrezip; target="";;
    esac
    [ "$n" = 200000 ] || target=""
    [ "$n" = 1000000 ] && [ "$step" != walk ] && target="peak <= 350 MB"
    # The targets are the Linux programs'.
    [ "$kind" = linux ] || target=""
    echo "$label ${S[$step]} ${K[$step]} ${S[walk]} $n ${E[$step]} ${X[$step]:--}" | awk -v target="$target" '{
      mb = $3 / 1024; ratio = ($7 != "-") ? $7 : ($4 > 0) ? $2 / $4 : 0; verdict = "";
      if (target ~ /x walk/) { split(target, t, "x"); lim = substr(t[1], 4) + 0; verdict = (ratio <= lim) ? "met" : "NOT met" }
      if (target ~ /peak <= 350/) verdict = (mb <= 350) ? "met" : "NOT met"
      if (target ~ /^peak <= 120/) verdict = (mb <= 120) ? "met" : "NOT met"
      if (target ~ /peak <= 100/) verdict = verdict ((mb <= 100) ? " / peak met" : " / peak NOT met")
      printf "%-13s %8.2f %9.1f %8.2f %10.0f %7.2f   %s%s\n", $1, $2, mb, ratio, $3 * 1024 / $5, $6, target, (verdict != "") ? "  [" verdict "]" : ""
    }'
  done
}

echo "bench-scale: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
echo "commit $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'), documents of $doc_size bytes, devemu --cache-listings"

for n in "${sizes[@]}"; do
  tree="$work/tree-$n"
  note="kept from an earlier run"
  if [ ! -d "$tree" ]; then
    rm -rf "$tree.part"
    measure "$work/gen-$n.log" "$bin/devemu" gen --root "$tree.part" --docs "$n" --doc-size "$doc_size"
    mv "$tree.part" "$tree"
    note="generated in $secs s, peak $((kb / 1024)) MB"
  fi
  run="$work/run-$n"
  rm -rf "$run"
  mkdir -p "$run"

  # devemu reads every listing before it prints its address: a large
  # directory read cold could take longer than a client waits for a reply.
  started=$(date +%s.%N)
  "$bin/devemu" --root "$tree" --udp 127.0.0.1:0 --cache-listings >"$run/devemu.out" 2>&1 &
  devemu_pid=$!
  while [ ! -s "$run/devemu.out" ] && kill -0 "$devemu_pid" 2>/dev/null; do sleep 0.1; done
  ready="$(echo "$started $(date +%s.%N)" | awk '{printf "%.1f", $2 - $1}')"
  addr="$(head -1 "$run/devemu.out")"
  port="${addr##*:}"
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "bench-scale: devemu did not start: $addr" >&2; exit 1; }
  dev="localhost:$port"

  echo
  echo "== $n documents, tree $(du -sh "$tree" | cut -f1) ($note; devemu read its listings in $ready s), load:$(uptime | sed 's/.*load average://')"
  steps linux
  if [ "$wine" = 1 ]; then
    # Under Wine, after the listings have settled from the last step.
    sleep 2.5
    "$bin/fspwalk" "$dev" >/dev/null 2>&1
    echo "-- the same under Wine (Windows programs), load:$(uptime | sed 's/.*load average://')"
    steps wine
  fi
  stop_devemu
done
