#!/usr/bin/env python3
r"""Puts the Windows programs and the package texts into one zip.

The zip holds one folder, Journfetch, so that unpacking it into
C:\Program Files gives the paths of the guide's commands. The programs are
stripped of their symbols; the texts (the example configuration too) get
CRLF line ends, as Notepad expects; SHA256SUMS.txt lists every other file.
Entries are sorted and carry the time of SOURCE_DATE_EPOCH, so the same
inputs give the same bytes.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ["journfetch.exe", "journall.exe", "journrezip.exe", "journcheck.exe"]
TOP = "Journfetch"  # the folder the zip holds, whatever the version
TEXTS = {  # name in the package: file in package/
    "INSTRUKCJA.txt": "INSTRUKCJA.txt",
    "konfiguracja-przyklad.json": "konfiguracja-przyklad.json",
    "libs/x64/CZYTAJ.txt": "libs-x64-CZYTAJ.txt",
}
STRIP = "x86_64-w64-mingw32-strip"


def agent_version():
    text = open(os.path.join(ROOT, "agent", "app-versioning.h"), encoding="utf-8").read()
    m = re.search(r'kAgentVersion = "([0-9.]+)"', text)
    if not m:
        sys.exit("package: no agent version in agent/app-versioning.h")
    return m.group(1)


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="folder of the built Windows programs")
    ap.add_argument("--out", required=True, help="folder of the package")
    args = ap.parse_args()

    version = agent_version()
    top = TOP
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    stamp = time.gmtime(epoch)[:6]

    files = {}  # path in the package (below top) -> bytes
    with tempfile.TemporaryDirectory() as tmp:
        for exe in PROGRAMS:
            src = os.path.join(args.bin, exe)
            if not os.path.isfile(src):
                sys.exit("package: %s is missing" % src)
            dst = os.path.join(tmp, exe)
            subprocess.run([STRIP, "--strip-all", "-o", dst, src], check=True)
            files[exe] = open(dst, "rb").read()
    for name, source in TEXTS.items():
        data = open(os.path.join(ROOT, "package", source), "rb").read()
        files[name] = crlf(data)
    sums = "".join("%s *%s\n" % (hashlib.sha256(files[n]).hexdigest(), n) for n in sorted(files))
    files["SHA256SUMS.txt"] = crlf(sums.encode("ascii"))

    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "journfetch-%s-win64.zip" % version)
    tmp_path = path + ".tmp"
    folders = {top + "/"}
    for n in files:
        parts = n.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add(top + "/" + "/".join(parts[:i]) + "/")
    entries = sorted(list(folders) + [top + "/" + n for n in files])
    with zipfile.ZipFile(tmp_path, "w") as z:
        for name in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 0
            if name.endswith("/"):
                info.external_attr = 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = 0x20
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, files[name[len(top) + 1:]], compresslevel=9)
    os.replace(tmp_path, path)
    print("%s (%d bytes)" % (path, os.path.getsize(path)))


if __name__ == "__main__":
    main()
