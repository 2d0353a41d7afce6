#!/usr/bin/env bash
# Times journcheck against unzip -t, and its rescue against zip -FF, on two
# generated archives written as the agent writes them (entries with data
# descriptors, device.json and timestamps.json): one of SIZE_MB megabytes in
# few large entries, one of ENTRIES small entries.
#   scripts/bench-check.sh [build/bin] [SIZE_MB=1024] [ENTRIES=200000]
# The check and unzip -t run one after the other BENCH_REPS times (default 5)
# and their medians count, as a single run drifts with the machine's load.
set -euo pipefail
bin="${1:-build/bin}"
size_mb="${2:-1024}"
entries="${3:-200000}"
reps="${BENCH_REPS:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Writes an archive to stdout (not seekable: every entry gets a data
# descriptor). Document bytes compress about as journal XML does.
gen() {
  python3 - "$@" <<'PY'
import json, os, random, sys, zipfile
kind, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
words = [b"<pozycja>", b"</pozycja>", b"<cena>", b"12,50", b"PTU A", b"paragon", b"suma", b"\n"]
block = b"".join(rnd.choice(words) + str(rnd.randrange(10**6)).encode() for _ in range(60000))
with zipfile.ZipFile(sys.stdout.buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=5) as z:
    stamps = []
    for i in range(count):
        name = "1/EJ0/DOC/%08d.XML" % (i + 1)
        info = zipfile.ZipInfo(name, (2024, 1, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, "w") as f:
            left = size
            while left > 0:
                part = block[: min(left, len(block))]
                f.write(part)
                left -= len(part)
        stamps.append({"f": name, "t": 1704110400})
    dev = {"comm": {"ip": "127.0.0.1", "port": 2121, "type": "IP"}, "fm": False, "name": "Kasa",
           "pm": False, "uniq": "BENCH", "volids": [1], "oldtype": False, "devicetype": 5}
    for name, text in (("device.json", json.dumps(dev)), ("timestamps.json", json.dumps({"timestampdb": stamps}))):
        with z.open(zipfile.ZipInfo(name), "w") as f:
            f.write(text.encode())
PY
}

t() {  # seconds taken by a command (its output dropped)
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}

median() {  # of the numbers given
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

run() {
  local label="$1" path="$2"
  local size
  size=$(stat -c %s "$path")
  echo "== $label: $(basename "$path"), $size bytes"
  "$bin/journcheck" "$path" | tail -2
  local c u r f cs=() us=()
  for _ in $(seq "$reps"); do
    us+=("$(t unzip -tqq "$path")")
    cs+=("$(t "$bin/journcheck" "$path")")
  done
  u=$(median "${us[@]}")
  c=$(median "${cs[@]}")
  echo "check:  journcheck ${c}s, unzip -t ${u}s, ratio $(echo "scale=2; $c / $u" | bc) (medians of $reps runs)"
  r=$(t "$bin/journcheck" -odzyskaj -nadpisz "$path" "$work/rescued.zip")
  f=$(t sh -c "echo y | zip -FF '$path' --out '$work/ff.zip'")
  echo "rescue: journcheck -odzyskaj ${r}s, zip -FF ${f}s"
  rm -f "$work/rescued.zip" "$work/ff.zip"
}

per=$((size_mb * 1024 * 1024 / 64))
gen large 64 "$per" >"$work/large.zip"
run "large archive (${size_mb} MB of documents)" "$work/large.zip"
gen many "$entries" 600 >"$work/many.zip"
run "$entries entries" "$work/many.zip"
