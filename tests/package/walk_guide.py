#!/usr/bin/env python3
r"""Walks the package's guide as a shop's technician follows it.

The guide's commands are the lines of INSTRUKCJA.txt indented by exactly four
spaces (the guide tells the reader so). They are run in the guide's order,
under Wine, with only the device addresses and the drive letters replaced:
C: and D: of the guide become two free drive letters mapped to folders of
this run, and the example devices' addresses become the emulators' ports.

- A typed command (mkdir, copy, a program of the package) runs as cmd.exe
  runs a typed line: "cmd /s /c "LINE"", started in C:\Windows\System32.
- A schtasks line runs the same way, but reaches a stand-in schtasks.exe
  that reports the arguments cmd.exe handed it, so that the quoting is
  checked as typed. /Create records the task's action (/TR); /Run, and at the
  end every task not run yet, runs the action as the Task Scheduler does:
  the line as it is, started in C:\Windows\System32, through tests/package/
  taskrun.exe. The action must print nothing to the console (all goes to its
  file) and end with exit code 0.
- certutil -hashfile: Wine's certutil computes nothing, so the file's SHA-256
  is computed here and held against SHA256SUMS.txt, as the guide asks.
- notepad CONFIG: the technician's edit: the example devices' addresses and
  the drive letters are replaced in that file.

Usage: walk_guide.py --work DIR --package-folder DIR --standins DIR
                     --wine-run PATH --taskrun PATH --devemu PATH
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

SYSTEM32 = "C:\\Windows\\System32"
PROGRAM_FOLDER = "C:\\Program Files\\Journfetch"
# The example devices of the guide and of konfiguracja-przyklad.json: the
# address each is known by, how the emulator serves it, its unique number.
DEVICES = [
    {"address": "192.168.1.21:2121", "serve": "udp", "uniq": "ABC 12345678"},
    {"address": "192.168.1.22:6001", "serve": "tcp", "uniq": "DEF 87654321"},
    {"address": "COM3", "serve": "serial", "uniq": "GHI 11223344"},
]
# Words that start a command; such a line not indented by exactly four
# spaces is a command the walk would miss.
COMMAND_STARTS = ("schtasks /", "certutil -", "mkdir ", "copy ", "notepad ", '"' + PROGRAM_FOLDER + "\\")


class Failure(Exception):
    pass


def commands_of(guide):
    """The guide's commands: the lines indented by exactly four spaces."""
    out = []
    for number, line in enumerate(guide.split("\n"), 1):
        line = line.rstrip("\r")
        m = re.match(r"^( *)(\S.*)$", line)
        if not m:
            continue
        indent, text = len(m.group(1)), m.group(2)
        if indent == 4:
            out.append((number, text))
        elif text.startswith(COMMAND_STARTS):
            raise Failure("line %d looks like a command but is indented by %d spaces, not 4: %s" %
                          (number, indent, text))
    return out


class Walk:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.prefix = os.environ.get("WINEPREFIX") or os.path.join(
            os.path.dirname(os.path.dirname(os.path.abspath(args.wine_run))), "build-win", "wineprefix")
        self.drives = {}  # the guide's letter -> the letter of this run
        self.links = []
        self.emulators = []
        self.tasks = {}  # /TN -> /TR
        self.task_order = []
        self.tasks_run = set()
        self.counts = {}
        self.line_no = 0

    # --- Set-up -----------------------------------------------------------
    def map_drives(self):
        dosdevices = os.path.join(self.prefix, "dosdevices")
        free = [l for l in "pqrstuvwxy" if not os.path.lexists(os.path.join(dosdevices, l + ":"))]
        if len(free) < 2:
            raise Failure("no two free drive letters in " + dosdevices)
        for guide_letter, letter in zip("CD", free):
            folder = os.path.join(self.work, "drive-" + guide_letter.lower())
            os.makedirs(folder, exist_ok=True)
            link = os.path.join(dosdevices, letter + ":")
            os.symlink(folder, link)
            self.links.append(link)
            self.drives[guide_letter] = letter.upper()

    def host_path(self, windows_path):
        """The Linux path of a path on one of the mapped drives."""
        for guide_letter, letter in self.drives.items():
            if windows_path[:3].upper() == letter + ":\\":
                rest = windows_path[3:].replace("\\", "/")
                return os.path.join(self.work, "drive-" + guide_letter.lower(), rest)
        raise Failure("not on a mapped drive: " + windows_path)

    def install(self):
        """The package unpacked into C:\\Program Files, the device libraries
        copied as the guide says (here the project's stand-ins)."""
        target = self.host_path(self.replace(PROGRAM_FOLDER))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copytree(self.args.package_folder, target)
        standins = self.args.standins
        for name in os.listdir(os.path.join(standins, "libs", "x64")):
            shutil.copy(os.path.join(standins, "libs", "x64", name), os.path.join(target, "libs", "x64", name))
        for name in os.listdir(standins):
            if name.endswith(".lng"):
                shutil.copy(os.path.join(standins, name), os.path.join(target, name))

    def start_emulators(self):
        for i, d in enumerate(DEVICES):
            root = os.path.join(self.work, "device%d" % i)
            subprocess.run([self.args.devemu, "gen", "--root", root, "--docs", str(20 + 5 * i), "--uniq", d["uniq"],
                            "--seed", str(7 + i)], check=True, stdout=subprocess.DEVNULL)
            out = os.path.join(self.work, "emu%d.out" % i)
            flag = "--udp" if d["serve"] == "udp" else "--tcp"
            p = subprocess.Popen([self.args.devemu, "--root", root, flag, "127.0.0.1:0"], stdout=open(out, "w"),
                                 stderr=subprocess.STDOUT)
            self.emulators.append(p)
            for _ in range(200):
                text = open(out).read()
                m = re.search(r":(\d+)\s*$", text.split("\n")[0]) if text.strip() else None
                if m:
                    break
                time.sleep(0.05)
            else:
                raise Failure("the emulator did not start: " + open(out).read())
            d["port"] = m.group(1)
            if d["serve"] == "serial":
                os.environ["TRV_STANDIN_SERIAL"] = "tcp:127.0.0.1:" + d["port"]

    def stop(self):
        for p in self.emulators:
            p.kill()
            p.wait()
        for link in self.links:
            os.remove(link)

    # --- Replacing what differs on this machine ---------------------------
    def replace(self, text):
        for d in DEVICES:
            if d["serve"] != "serial" and "port" in d:
                text = text.replace(d["address"], "localhost:" + d["port"])
        for guide_letter, letter in self.drives.items():
            text = re.sub(r"(?<![A-Za-z])%s:\\" % guide_letter, letter + r":\\", text)
        return text

    def edit_configuration(self, path):
        """What the technician does in Notepad: the devices' addresses and
        the drive letters of the paths (written "C:\\\\" in JSON)."""
        host = self.host_path(path)
        text = open(host, "rb").read().decode("utf-8")
        if "\r\n" not in text:
            raise Failure("the configuration copied from the example has no CRLF line ends")
        for d in DEVICES:
            if d["serve"] != "serial":
                text = text.replace('"%s"' % d["address"], '"localhost:%s"' % d["port"])
        for guide_letter, letter in self.drives.items():
            text = re.sub(r'(?<![A-Za-z])%s:\\\\' % guide_letter, letter + r":\\\\", text)
        open(host, "w", encoding="utf-8", newline="").write(text)

    # --- Running ----------------------------------------------------------
    def wine(self, cwd, line, what):
        """Runs `line` through taskrun.exe in the Windows folder `cwd`."""
        self.line_no += 1
        line_file = os.path.join(self.work, "line%03d.txt" % self.line_no)
        open(line_file, "w", encoding="utf-8").write(line)
        r = subprocess.run([self.args.wine_run, self.args.taskrun, cwd, "Z:" + line_file.replace("/", "\\")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        out = r.stdout.decode("utf-8", "replace")
        return r.returncode, out

    def typed(self, line, cwd=SYSTEM32):
        return self.wine(cwd, 'cmd /s /c "%s"' % line, line)

    def run_typed(self, number, text):
        line = self.replace(text)
        code, out = self.typed(line)
        if code != 0:
            raise Failure("line %d ended with exit code %d: %s\n%s" % (number, code, line, out))
        return out

    def check_sum(self, number, text):
        m = re.fullmatch(r'certutil -hashfile "([^"]+)" SHA256', text)
        if not m:
            raise Failure("line %d: not the certutil form the walk knows: %s" % (number, text))
        path = self.host_path(self.replace(m.group(1)))
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        sums = open(os.path.join(os.path.dirname(path), "SHA256SUMS.txt"), "rb").read().decode("ascii")
        if "%s *%s\r\n" % (digest, os.path.basename(path)) not in sums:
            raise Failure("line %d: the SHA-256 of %s is not the one in SHA256SUMS.txt" % (number, path))

    def schtasks(self, number, text):
        stub = os.path.join(self.work, "schtasks-stub")
        if not os.path.isdir(stub):
            os.makedirs(stub)
            shutil.copy(self.args.taskrun, os.path.join(stub, "schtasks.exe"))
        line = self.replace(text)
        code, out = self.typed(line, cwd="Z:" + stub.replace("/", "\\"))
        if code != 0:
            raise Failure("line %d: schtasks as typed ended with %d: %s\n%s" % (number, code, line, out))
        argv = [json.loads(a) for a in out.splitlines() if a.strip()]
        if not argv:
            raise Failure("line %d: nothing came back from schtasks: the typing cmd.exe sent its output elsewhere "
                          "(a > or & outside quotes?): %s" % (number, line))
        if argv[0] not in ("/Create", "/Run", "/Query"):
            raise Failure("line %d: schtasks got %s" % (number, argv))
        opts = {}
        i = 1
        while i < len(argv):
            if not argv[i].startswith("/"):
                raise Failure("line %d: schtasks got a stray argument %r in %s" % (number, argv[i], argv))
            if i + 1 < len(argv) and (argv[i] == "/TR" or not argv[i + 1].startswith("/")):
                opts[argv[i]] = argv[i + 1]
                i += 2
            else:
                opts[argv[i]] = ""
                i += 1
        name = opts.get("/TN", "")
        if argv[0] == "/Create":
            self.count("schtasks /Create")
            tr = opts.get("/TR", "")
            problems = []
            if not name:
                problems.append("no /TN")
            if opts.get("/RU") != "SYSTEM":
                problems.append("not /RU SYSTEM")
            if opts.get("/SC") not in ("DAILY", "WEEKLY", "MONTHLY"):
                problems.append("/SC %r" % opts.get("/SC"))
            if not re.fullmatch(r"[0-2]\d:[0-5]\d", opts.get("/ST", "")):
                problems.append("/ST %r" % opts.get("/ST"))
            if not 0 < len(tr) <= 261:
                problems.append("/TR of %d characters" % len(tr))
            if not re.fullmatch(r'cmd /c "".+" .* >> \S+ 2>&1"', tr):
                problems.append("/TR is not cmd /c \"...\" with its output added to a file: %r" % tr)
            if problems:
                raise Failure("line %d: %s: %s" % (number, "; ".join(problems), argv))
            self.tasks[name] = tr
            self.task_order.append(name)
        elif argv[0] == "/Run":
            if name not in self.tasks:
                raise Failure("line %d: /Run of a task not created before: %r" % (number, name))
            self.run_task(name)

    def run_task(self, name):
        tr = self.tasks[name]
        output = re.search(r">> (\S+) 2>&1\"$", tr).group(1)
        host = self.host_path(output)
        before = os.path.getsize(host) if os.path.exists(host) else 0
        code, out = self.wine(SYSTEM32, tr, name)
        added = open(host, "rb").read()[before:].decode("utf-8", "replace") if os.path.exists(host) else ""
        if code != 0:
            raise Failure("task %r ended with exit code %d; its output file %s holds:\n%s" % (name, code, output, added))
        if out.strip():
            raise Failure("task %r printed on the console instead of into %s:\n%s" % (name, output, out))
        if not added.strip():
            raise Failure("task %r wrote nothing into %s" % (name, output))
        program = re.search(r"\\(journ\w+)\.exe", tr).group(1)
        want = {"journfetch": "Zakończono poprawnie", "journrezip": "Odczytuję zawartość pliku archiwum",
                "journcheck": "Podsumowanie: ", "journall": "Podsumowanie: urządzeń %d, " % len(DEVICES)}[program]
        if want not in added:
            raise Failure("task %r: no %r in its output file:\n%s" % (name, want, added))
        page = re.search(r" -html (\S+)", tr)
        if page:
            self.check_page(name, self.host_path(page.group(1)))
        self.tasks_run.add(name)
        self.count("task " + program)
        print("ok   task %s -> %s" % (name, output))

    def check_page(self, task, path):
        """The page a journcheck task keeps: whole, self-contained, no
        temporary file left beside it."""
        if not os.path.isfile(path):
            raise Failure("task %r wrote no page %s" % (task, path))
        page = open(path, "rb").read().decode("utf-8")
        if not page.startswith("<!DOCTYPE html>") or not page.endswith("</html>\n"):
            raise Failure("task %r: the page %s is not whole" % (task, path))
        if "http:" in page or "https:" in page or "<script" in page:
            raise Failure("task %r: the page %s refers outside itself or holds a script" % (task, path))
        if 'class="archiwum' not in page:
            raise Failure("task %r: the page %s shows no archive" % (task, path))
        folder, base = os.path.split(path)
        left = [n for n in os.listdir(folder) if n.startswith(base + ".") and n.endswith(".tmp")]
        if left:
            raise Failure("task %r left %s beside its page" % (task, left))
        self.count("page")

    def count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1

    def walk(self, guide):
        commands = commands_of(guide)
        for number, text in commands:
            if text.startswith("schtasks "):
                self.schtasks(number, text)
            elif text.startswith("certutil "):
                self.check_sum(number, text)
                self.count("certutil")
            elif text.startswith("notepad "):
                self.edit_configuration(self.replace(text[len("notepad "):].strip().strip('"')))
                self.count("notepad")
            elif text.startswith(("mkdir ", "copy ")):
                self.run_typed(number, text)
                self.count(text.split()[0])
            elif text.startswith('"' + PROGRAM_FOLDER + "\\"):
                self.run_typed(number, text)
                self.count(re.match(r'"[^"]*\\(\w+)\.exe"', text).group(1))
            else:
                raise Failure("line %d: a command the walk does not know: %s" % (number, text))
            print("ok   line %d: %s" % (number, text[:100]))
        for name in self.task_order:
            if name not in self.tasks_run:
                self.run_task(name)
        return commands


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--package-folder", required=True, help="the unpacked Journfetch folder")
    ap.add_argument("--standins", required=True, help="the Windows build's bin folder (stand-in libraries)")
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--taskrun", required=True)
    ap.add_argument("--devemu", required=True)
    args = ap.parse_args()
    w = Walk(args)
    guide = open(os.path.join(args.package_folder, "INSTRUKCJA.txt"), encoding="utf-8").read()
    try:
        w.map_drives()
        w.install()
        w.start_emulators()
        w.walk(guide)
        # What the walk must have met: every kind of step the guide sets.
        want = {"certutil": 4, "mkdir": 1, "copy": 1, "notepad": 1, "journfetch": 4, "journall": 1, "journcheck": 2,
                "schtasks /Create": 6, "task journall": 1, "task journrezip": 2, "task journcheck": 3, "page": 1}
        short = {k: (w.counts.get(k, 0), n) for k, n in want.items() if w.counts.get(k, 0) < n}
        if short:
            raise Failure("the walk met fewer steps than the guide sets (met, wanted): %s" % short)
        # The archives the guide's steps make, each whole, and the page.
        kasy = w.host_path(w.replace("C:\\Archiwa\\Kasy"))
        names = sorted([d["uniq"].replace(" ", "_") + "__.zip" for d in DEVICES] + ["archiwa.html"])
        if sorted(os.listdir(kasy)) != names:
            raise Failure("C:\\Archiwa\\Kasy holds %s, not %s" % (sorted(os.listdir(kasy)), names))
        for folder in ("C:\\Archiwa\\Kasy", "D:\\Kopie\\A", "D:\\Kopie\\B"):
            host = w.host_path(w.replace(folder))
            for name in (n for n in os.listdir(host) if n.endswith(".zip")):
                subprocess.run(["unzip", "-tqq", os.path.join(host, name)], check=True, stdout=subprocess.DEVNULL)
        print("ok   the guide walked: %s" % ", ".join("%s %d" % kv for kv in sorted(w.counts.items())))
    except (Failure, subprocess.CalledProcessError, OSError) as e:
        print("FAIL %s" % e)
        sys.exit(1)
    finally:
        w.stop()


if __name__ == "__main__":
    main()
