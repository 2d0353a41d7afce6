#!/usr/bin/env bash
# The Windows package as a shop installs it: unpacked into a folder whose
# path has a space and Polish letters, the device libraries copied into
# libs\x64 (here the project's stand-ins, as the user copies the maker's),
# and every program run from that folder under Wine against the device
# emulator on loopback; then the guide walked as written (walk_guide.py).
#
# Usage: tests/package/package_test.sh [PACKAGE.zip]
# Needs the Linux build (devemu) and the Windows build (stand-in libraries,
# taskrun.exe).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
zip="${1:-$(ls "$root"/dist/journfetch-*-win64.zip 2>/dev/null | head -1)}"
[ -f "$zip" ] || { echo "no package: run scripts/package.sh first"; exit 1; }
wine_run="$root/scripts/wine-run.sh"
devemu="$root/build/bin/devemu"
standins="$root/build-win/bin"
[ -x "$devemu" ] || { echo "no $devemu: build the linux preset"; exit 1; }
[ -f "$standins/libs/x64/libtrelvo.dll" ] || { echo "no stand-in libraries: build the windows preset"; exit 1; }
[ -f "$standins/taskrun.exe" ] || { echo "no $standins/taskrun.exe: build the windows preset"; exit 1; }

work="$(mktemp -d)"
emu_pid=""
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check "what" command...
  local what="$1"
  shift
  if "$@" >"$work/last.out" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
    sed 's/^/     /' "$work/last.out" | tail -20
  fi
}
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

# --- What the zip holds --------------------------------------------------
check "the package holds exactly the programs, texts and libs\\x64 note" python3 - "$zip" <<'PY'
import hashlib, re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
assert re.fullmatch(r"journfetch-\d+\.\d+\.\d+\.\d+-win64\.zip", sys.argv[1].split("/")[-1]), sys.argv[1]
# One folder, the one the guide's paths name: unpacked into C:\Program Files
# it is C:\Program Files\Journfetch whatever the version.
top = "Journfetch/"
want = ["", "INSTRUKCJA.txt", "SHA256SUMS.txt", "journall.exe", "journcheck.exe", "journfetch.exe", "journrezip.exe",
        "konfiguracja-przyklad.json", "libs/", "libs/x64/", "libs/x64/CZYTAJ.txt"]
assert names == [top + n for n in want], names
for n in ("INSTRUKCJA.txt", "libs/x64/CZYTAJ.txt", "SHA256SUMS.txt", "konfiguracja-przyklad.json"):
    data = z.read(top + n)
    data.decode("utf-8")
    assert b"\r\n" in data and data.count(b"\n") == data.count(b"\r\n"), n + ": CRLF"
sums = z.read(top + "SHA256SUMS.txt").decode().split("\r\n")
listed = {}
for line in filter(None, sums):
    h, name = line.split(" *", 1)
    listed[name] = h
assert sorted(listed) == sorted(n for n in want if n and not n.endswith("/") and n != "SHA256SUMS.txt"), listed
for name, h in listed.items():
    assert hashlib.sha256(z.read(top + name)).hexdigest() == h, name
print("ok", len(names), "entries")
PY
mkdir -p "$work/unpacked"
python3 -c "import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])" "$zip" "$work/unpacked"
top=Journfetch
check "no debug information in the programs" bash -c "! x86_64-w64-mingw32-objdump -h '$work/unpacked/$top'/*.exe | grep -q '\.debug'"
check "every function the programs import exists on Windows 7 SP1" python3 "$root/tests/platform/windows7_imports.py" \
  "$root/tests/platform/windows7-imports.txt" "$work/unpacked/$top"/*.exe
check "version information of journfetch.exe is 3.1.0.13 with Polish texts" python3 - "$work/unpacked/$top/journfetch.exe" "$zip" <<'PY'
import sys, zipfile
d = open(sys.argv[1], "rb").read()
def value(key):
    k = (key + "\0").encode("utf-16-le")
    i = d.find(k)
    assert i >= 0, key
    j = i + len(k)
    j += (-j) % 4
    end = j
    while d[end:end + 2] != b"\0\0":
        end += 2
    return d[j:end].decode("utf-16-le")
assert value("FileVersion") == "3.1.0.13", value("FileVersion")
assert value("ProductVersion") == "3.1.0.13"
assert value("OriginalFilename") == "journfetch.exe"
assert "urządzenia" in value("FileDescription"), value("FileDescription")
# The copyright line carries the year of the build (the entries' time).
year = zipfile.ZipFile(sys.argv[2]).infolist()[0].date_time[0]
assert value("LegalCopyright") == "© %d Trelvo" % year, value("LegalCopyright")
assert b"longPathAware" in d
print(value("FileDescription"), "/", value("LegalCopyright"))
PY
check "journall.exe has its own version information" python3 - "$work/unpacked/$top/journall.exe" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
for text in ("journall.exe", "1.0.0.0", "Odczyt wszystkich urządzeń fiskalnych z pliku konfiguracyjnego"):
    assert text.encode("utf-16-le") in d, text
PY
check "journrezip.exe is described as a compact copy, in the guide's term" python3 - "$work/unpacked/$top/journrezip.exe" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
assert "Zwarta kopia archiwum".encode("utf-16-le") in d
PY
# The guide walked before the folder is moved below: a second copy of it.
mkdir -p "$work/guide"
cp -r "$work/unpacked/$top" "$work/guide/$top"

# --- Installed as the user installs it ----------------------------------
app="$work/Program Files/Archiwizacja Łódź Żółć"
mkdir -p "$(dirname "$app")"
mv "$work/unpacked/$top" "$app"
cp "$standins"/libs/x64/*.dll "$app/libs/x64/"
cp "$standins"/*.lng "$app/"

"$devemu" gen --root "$work/device" --docs 30 >/dev/null
"$devemu" --root "$work/device" --udp 127.0.0.1:0 --tcp 127.0.0.1:0 >"$work/emu.out" 2>&1 &
emu_pid=$!
for _ in $(seq 200); do grep -q '^tcp ' "$work/emu.out" 2>/dev/null && break; sleep 0.05; done
udp_port="$(head -1 "$work/emu.out" | sed 's/.*://')"
tcp_port="$(grep '^tcp ' "$work/emu.out" | sed 's/.*://')"
mkdir -p "$work/archiwa"
arch="$(winpath "$work/archiwa")"

run() {  # run PROGRAM args... : from the package folder under Wine
  local exe="$1"
  shift
  (cd "$app" && "$wine_run" "./$exe" "$@")
}
zip_ok() { unzip -tqq "$1" >/dev/null; }

check "journfetch over UDP" run journfetch.exe -rodzaj IP -parametry "localhost:$udp_port" -archiwum "$arch\\udp.zip"
check "journfetch through the printer library" run journfetch.exe -rodzaj IP -parametry "localhost:$tcp_port" \
  -protokol PRINTER -archiwum "$arch\\printer.zip"
check "journfetch through the cash-register library" run journfetch.exe -rodzaj IP -parametry "localhost:$tcp_port" \
  -protokol CASH -archiwum "$arch\\cash.zip"
for a in udp printer cash; do check "$a.zip passes unzip -t" zip_ok "$work/archiwa/$a.zip"; done
check "journrezip makes a compact copy" run journrezip.exe "$arch\\udp.zip" "$arch\\kopia.zip"
check "the copy passes unzip -t" zip_ok "$work/archiwa/kopia.zip"
check "journcheck finds the archives and the copy intact" run journcheck.exe "$arch\\udp.zip" "$arch\\printer.zip" \
  "$arch\\cash.zip" "$arch\\kopia.zip"

# --- The example configuration -------------------------------------------
# As shipped, with its folders made inside the Wine prefix; the serial entry
# reaches the emulator through the stand-in's serial setting.
prefix_c="$root/build-win/wineprefix/drive_c"
rm -rf "$prefix_c/Archiwa"
mkdir -p "$prefix_c/Archiwa/Kasy"
export TRV_STANDIN_SERIAL="tcp:127.0.0.1:$tcp_port"
check "the example configuration as shipped: entry Kasa2 (serial, CASH)" run journfetch.exe \
  -plikkonfig konfiguracja-przyklad.json -konfiguracja Kasa2
check "an archive in the example's folder" bash -c "ls '$prefix_c/Archiwa/Kasy/'*.zip"
check "a log in the example's log file" test -s "$prefix_c/Archiwa/journfetch.log"
# The network entries with the device addresses replaced by the emulator's.
python3 - "$app/konfiguracja-przyklad.json" "$work/konfiguracja.json" "$udp_port" "$tcp_port" <<'PY'
import json, sys
c = json.load(open(sys.argv[1], encoding="utf-8"))
c["devices"]["Kasa1"]["parametry"] = "localhost:" + sys.argv[3]
c["devices"]["Drukarka1"]["parametry"] = "localhost:" + sys.argv[4]
json.dump(c, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
conf="$(winpath "$work/konfiguracja.json")"
check "the example configuration: entry Kasa1 (UDP)" run journfetch.exe -plikkonfig "$conf" -konfiguracja Kasa1
check "the example configuration: entry Drukarka1 (PRINTER)" run journfetch.exe -plikkonfig "$conf" \
  -konfiguracja Drukarka1
# All three entries in one run, the serial one through the stand-in again.
# The emulator serves one device to all three: one after another, or they
# would meet at its archive.
export TRV_STANDIN_SERIAL="tcp:127.0.0.1:$tcp_port"
check "journall reads the example configuration's three entries" bash -c '
  cd "$1" && "$2" ./journall.exe -plikkonfig "$3" -naraz 1 >"$4" 2>&1; code=$?
  cat "$4"; [ $code -eq 0 ] && grep -q "^Podsumowanie: urządzeń 3, z nowymi plikami 0, bez nowych plików 3, z błędem 0," "$4" \
    && grep -q "^Kasa2: Zakończono poprawnie" "$4"' _ "$app" "$wine_run" "$conf" "$work/journall.out"
unset TRV_STANDIN_SERIAL
rm -rf "$prefix_c/Archiwa"
unset TRV_STANDIN_SERIAL
kill "$emu_pid" 2>/dev/null || true
emu_pid=""

# --- The guide, walked as written ----------------------------------------
check "the guide's commands, run as INSTRUKCJA.txt gives them" python3 "$root/tests/package/walk_guide.py" \
  --work "$work/walk" --package-folder "$work/guide/$top" --standins "$standins" --wine-run "$wine_run" \
  --taskrun "$standins/taskrun.exe" --devemu "$devemu"
tail -1 "$work/last.out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
