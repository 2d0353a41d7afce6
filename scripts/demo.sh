#!/usr/bin/env bash
# The main job: installs what is needed, builds journfetch, generates a sample
# fiscal device, serves it with the device emulator on loopback, reads it out
# into an archives folder, shows what the archive holds, and reads it out
# again to show that nothing new is downloaded, makes a compact copy and
# ends by checking the archives with journcheck.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
scripts/build.sh linux >/dev/null
bin=build/bin
work="$(mktemp -d)"
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== journfetch -wersja"
"$bin/journfetch" -wersja

echo "== sample device (new-layout medium descriptor, 40 journal documents) in $work/device"
"$bin/devemu" gen --root "$work/device" --docs 40

echo "== device emulator on loopback"
"$bin/devemu" --root "$work/device" --udp 127.0.0.1:0 >"$work/emu.out" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do [ -s "$work/emu.out" ] && break; sleep 0.05; done
port="$(head -1 "$work/emu.out" | sed 's/.*://')"
echo "serving on 127.0.0.1:$port"

mkdir -p "$work/archives"
echo "== first readout into $work/archives"
"$bin/journfetch" -rodzaj IP -parametry "localhost:$port" -katalog "$work/archives" -nazwa "Kasa 1" |
  tr '\r' '\n'
archive="$(ls "$work"/archives/*.zip)"
echo "== what $(basename "$archive") holds"
unzip -l "$archive"
echo "== device.json"
unzip -p "$archive" device.json
echo
echo "== second readout: nothing new to download"
"$bin/journfetch" -rodzaj IP -parametry "localhost:$port" -katalog "$work/archives" -nazwa "Kasa 1" |
  tr '\r' '\n'

echo "== compact copy with journrezip"
"$bin/journrezip" -postep "$archive" "$work/kopia.zip" | tr '\r' '\n'
ls -l "$archive" "$work/kopia.zip"

echo "== journcheck: every archive of the folder and the copy read back whole, and the page for a browser"
"$bin/journcheck" -html "$work/archives/archiwa.html" -katalog "$work/archives" "$work/kopia.zip"
echo "page: file://$work/archives/archiwa.html"
