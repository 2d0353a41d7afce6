#!/usr/bin/env bash
# How journall's run over many devices compares with reading them alone.
# Eight devices served by devemu on loopback, each reply held back a few
# milliseconds (a device's round trip), each with DOCS journal documents;
# then, for the first readout into new archives and for the readout that
# finds nothing new, the wall time and the peak memory of the whole process
# tree (journall and its journfetch children; journfetch alone for a single
# device) of:
#   alone       each device read by journfetch alone, one after another:
#               the slowest of them, and their sum (the eight in sequence)
#   fleet -naraz 8, fleet default (-naraz 4)
#               journall over the eight entries of one configuration
# with each fleet's ratio to the slowest device alone and to the sequence.
# Each step runs BENCH_REPS times (default 3); the medians count. The peak
# memory is the largest sum of the tree's resident sizes, sampled every
# 10 ms. A benchmark that prints figures; it checks nothing but that every
# run succeeded. Timings are noisy on a shared machine: look at the load line.
#
#   scripts/bench-fleet.sh
#
# Environment: BENCH_BUILD the Release build folder (default build-bench),
# BENCH_WORK the work folder (default /tmp/trv-bench-fleet; generated trees
# are kept there between runs), BENCH_DEVICES (default 8), BENCH_DOCS
# (default 2000), BENCH_DELAY_MS the reply delay (default 3), BENCH_DOC_SIZE
# the documents' sizes in bytes (default 300-3000), BENCH_REPS.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$here/build-bench}"
work="${BENCH_WORK:-/tmp/trv-bench-fleet}"
devices="${BENCH_DEVICES:-8}"
docs="${BENCH_DOCS:-2000}"
delay="${BENCH_DELAY_MS:-3}"
doc_size="${BENCH_DOC_SIZE:-300-3000}"
reps="${BENCH_REPS:-3}"
for v in devices docs delay reps; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "bench-fleet: BENCH_${v^^}: not a positive number: ${!v}" >&2; exit 2; }
done
((devices <= 32)) || { echo "bench-fleet: BENCH_DEVICES: at most 32" >&2; exit 2; }

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j2 --target devemu journfetch journall >/dev/null
bin="$build/bin"
mkdir -p "$work"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# The devices, generated once per size and kept; each served with its replies delayed.
entries=""
for ((i = 1; i <= devices; i++)); do
  tree="$work/device-$docs-$doc_size-$i"
  if [ ! -f "$tree/.complete" ]; then
    rm -rf "$tree"
    "$bin/devemu" gen --root "$tree" --docs "$docs" --uniq "$(printf 'BEN %08d' "$i")" --seed "$i" \
      --doc-size "$doc_size" >/dev/null
    touch "$tree/.complete"
  fi
  out="$work/emu-$i.out"
  "$bin/devemu" --root "$tree" --udp 127.0.0.1:0 --cache-listings --delay 1 --delay-ms "$delay" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$out" ] && break; sleep 0.05; done
  port="$(head -1 "$out" | sed 's/.*://')"
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "bench-fleet: devemu $i did not start: $(cat "$out")" >&2; exit 1; }
  entries+="${entries:+, }\"Kasa$i\": {\"rodzaj\": \"IP\", \"parametry\": \"localhost:$port\", \"protokol\": \"UDP\"}"
done
conf="$work/konfiguracja.json"

# measure FOLDER CMD...: runs CMD with the configuration's "katalog" set to
# FOLDER; sets secs and kb (the peak of the process tree's resident sizes).
measure() {
  local folder="$1"
  shift
  mkdir -p "$folder"
  secs=""
  kb=""
  printf '{"katalog": "%s", "devices": {%s}}\n' "$folder" "$entries" >"$conf"
  read -r secs kb < <(python3 - "$work/last.out" "$@" <<'PY'
import os, subprocess, sys, time
log, cmd = sys.argv[1], sys.argv[2:]
def tree_rss(root):
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(p))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total
start = time.monotonic()
with open(log, "wb") as out:
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    peak = 0
    while p.poll() is None:
        peak = max(peak, tree_rss(p.pid))
        time.sleep(0.01)
secs = time.monotonic() - start
if p.returncode != 0:
    sys.stderr.write("bench-fleet: failed (%d): %s\n" % (p.returncode, " ".join(cmd)))
    sys.stderr.write(open(log, encoding="utf-8", errors="replace").read()[-2000:])
    sys.exit(1)
print("%.2f %d" % (secs, peak))
PY
  )
  [ -n "${secs:-}" ] || exit 1
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
maxof() { printf '%s\n' "$@" | sort -g | tail -1; }

declare -A T K
# One round: the devices alone, then the fleet at -naraz 8 and at the default.
for ((r = 1; r <= reps; r++)); do
  rm -rf "$work/alone" "$work/fleet8" "$work/fleet4"
  for pass in first nothing; do
    alone_sum=0
    alone_max=0
    alone_kb=0
    for ((i = 1; i <= devices; i++)); do
      measure "$work/alone" "$bin/journfetch" -plikkonfig "$conf" -konfiguracja "Kasa$i"
      alone_sum="$(echo "$alone_sum $secs" | awk '{print $1 + $2}')"
      alone_max="$(echo "$alone_max $secs" | awk '{print ($2 > $1) ? $2 : $1}')"
      ((kb > alone_kb)) && alone_kb=$kb
    done
    T[$pass,slowest]+="$alone_max "
    T[$pass,sequence]+="$alone_sum "
    K[$pass,alone]+="$alone_kb "
    for n in 8 4; do
      args=(-plikkonfig "$conf")
      [ "$n" = 4 ] || args+=(-naraz "$n")
      measure "$work/fleet$n" "$bin/journall" "${args[@]}"
      T[$pass,fleet$n]+="$secs "
      K[$pass,fleet$n]+="$kb "
    done
    echo "run $r, $pass: slowest alone $alone_max s, sequence $alone_sum s, fleet -naraz 8 and 4:" \
      "$(echo ${T[$pass,fleet8]} | awk '{print $NF}') s, $(echo ${T[$pass,fleet4]} | awk '{print $NF}') s" >&2
  done
done

echo "bench-fleet: $devices devices, $docs documents each ($doc_size B), replies delayed $delay ms, $reps runs, medians"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
printf '%-13s %-22s %9s %10s %12s %13s\n' readout step "wall s" "peak MB" "/ slowest" "/ sequence"
for pass in first nothing; do
  # shellcheck disable=SC2086
  slow="$(median ${T[$pass,slowest]})"
  # shellcheck disable=SC2086
  seq="$(median ${T[$pass,sequence]})"
  label=$([ "$pass" = first ] && echo "first" || echo "nothing-new")
  # shellcheck disable=SC2086
  printf '%-13s %-22s %9.2f %10.1f %12s %13s\n' "$label" "slowest device alone" "$slow" \
    "$(echo "$(maxof ${K[$pass,alone]})" | awk '{print $1 / 1024}')" "1.00" "-"
  printf '%-13s %-22s %9.2f %10s %12s %13s\n' "$label" "$devices in sequence" "$seq" "-" "-" "1.00"
  for n in 8 4; do
    # shellcheck disable=SC2086
    t="$(median ${T[$pass,fleet$n]})"
    # shellcheck disable=SC2086
    kb="$(maxof ${K[$pass,fleet$n]})"
    name=$([ "$n" = 8 ] && echo "journall -naraz 8" || echo "journall (default 4)")
    printf '%-13s %-22s %9.2f %10.1f %12.2f %13.2f\n' "$label" "$name" "$t" "$(echo "$kb" | awk '{print $1 / 1024}')" \
      "$(echo "$t $slow" | awk '{print $1 / $2}')" "$(echo "$t $seq" | awk '{print $1 / $2}')"
  done
done
# shellcheck disable=SC2086
echo "goal: the first readout at -naraz 8 within 1.3 times the slowest device alone:" \
  "$(echo "$(median ${T[first,fleet8]}) $(median ${T[first,slowest]})" | awk '{printf "%.2f", $1 / $2}')"
