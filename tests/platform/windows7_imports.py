#!/usr/bin/env python3
"""Reads the import tables of Windows programs and fails on any function
that is not on the list of imports checked against Windows 7 SP1.

Windows refuses to start a program that imports a function its system DLLs
lack ("entry point not found"), and mingw-w64 links any function its import
libraries know, whatever the oldest Windows the program is meant for. So
every DLL and function a shipped program imports must be on the list in
windows7-imports.txt, each one checked against the documented minimum
version of the Windows API. Functions known to be newer than Windows 7 are
listed there too, marked "newer", and are never allowed: such a function is
looked up at run time with a fallback (platform/env_windows.cc).

Usage: windows7_imports.py LIST PROGRAM.exe...
"""
import struct
import sys


class BadImage(Exception):
    pass


class Image:
    """A PE file's bytes with its sections, for reading by RVA."""

    def __init__(self, data):
        self.data = data
        if self.u16(0) != 0x5A4D:
            raise BadImage("no MZ header")
        pe = self.u32(0x3C)
        if self.raw(pe, 4) != b"PE\0\0":
            raise BadImage("no PE signature")
        sections = self.u16(pe + 6)
        optional_size = self.u16(pe + 20)
        opt = pe + 24
        magic = self.u16(opt)
        if magic == 0x20B:
            self.thunk_size, dirs_count_at, dirs_at = 8, opt + 108, opt + 112
        elif magic == 0x10B:
            self.thunk_size, dirs_count_at, dirs_at = 4, opt + 92, opt + 96
        else:
            raise BadImage("unknown optional header 0x%x" % magic)
        self.dirs = []
        for i in range(min(self.u32(dirs_count_at), 16)):
            self.dirs.append((self.u32(dirs_at + 8 * i), self.u32(dirs_at + 8 * i + 4)))
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            s = table + 40 * i
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", self.raw(s + 8, 16))
            self.sections.append((vaddr, max(vsize, rawsize), rawptr, rawsize))

    def raw(self, offset, n):
        if offset < 0 or offset + n > len(self.data):
            raise BadImage("read past the end of the file at %d" % offset)
        return self.data[offset:offset + n]

    def u16(self, offset):
        return struct.unpack_from("<H", self.raw(offset, 2))[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.raw(offset, 4))[0]

    def offset(self, rva):
        for vaddr, vsize, rawptr, rawsize in self.sections:
            if vaddr <= rva < vaddr + vsize:
                if rva - vaddr >= rawsize:
                    raise BadImage("RVA 0x%x has no file bytes" % rva)
                return rawptr + rva - vaddr
        raise BadImage("RVA 0x%x lies in no section" % rva)

    def text(self, rva):
        start = self.offset(rva)
        end = self.data.find(b"\0", start)
        if end < 0:
            raise BadImage("unterminated name at RVA 0x%x" % rva)
        return self.data[start:end].decode("ascii")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def imports(self):
        """(DLL, function) pairs of the import table; an ordinal as "#N"."""
        out = []
        rva, size = self.directory(1)
        if rva == 0:
            return out
        at = self.offset(rva)
        while True:
            lookup, _, _, name_rva, first = struct.unpack_from("<IIIII", self.raw(at, 20))
            if (lookup, name_rva, first) == (0, 0, 0):
                break
            dll = self.text(name_rva)
            thunk = self.offset(lookup or first)
            flag = 1 << (8 * self.thunk_size - 1)
            while True:
                value = struct.unpack_from("<Q" if self.thunk_size == 8 else "<I", self.raw(thunk, self.thunk_size))[0]
                if value == 0:
                    break
                if value & flag:
                    out.append((dll, "#%d" % (value & 0xFFFF)))
                else:
                    out.append((dll, self.text((value & 0x7FFFFFFF) + 2)))
                thunk += self.thunk_size
            at += 20
        return out

    def has_delay_imports(self):
        """True when the program has a delay-load table (resolved at first call)."""
        return self.directory(13)[0] != 0


def read_list(path):
    """{(dll, function): note} of the allowed imports and of the newer ones."""
    allowed, newer = {}, {}
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split(None, 2)
        if len(parts) < 2:
            sys.exit("%s:%d: want DLL FUNCTION [note]" % (path, number))
        key = (parts[0].lower(), parts[1])
        note = parts[2] if len(parts) > 2 else ""
        if note.startswith("newer"):
            newer[key] = note
        else:
            allowed[key] = note
    both = sorted(set(allowed) & set(newer))
    if both:
        sys.exit("%s: listed both as allowed and as newer than Windows 7: %s" % (path, both))
    return allowed, newer


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    allowed, newer = read_list(sys.argv[1])
    faults = 0
    for exe in sys.argv[2:]:
        try:
            image = Image(open(exe, "rb").read())
            imports = image.imports()
            delayed = image.has_delay_imports()
        except (OSError, BadImage) as e:
            print("FAIL %s: %s" % (exe, e))
            faults += 1
            continue
        if not imports:
            print("FAIL %s: no imports read" % exe)
            faults += 1
        if delayed:
            print("FAIL %s: a delay-load import table, which this test does not read" % exe)
            faults += 1
        for dll, fn in imports:
            key = (dll.lower(), fn)
            if key in newer:
                print("FAIL %s imports %s %s: %s; look it up at run time with a fallback" % (exe, dll, fn, newer[key]))
                faults += 1
            elif key not in allowed:
                print("FAIL %s imports %s %s, which is not on the list of imports checked against Windows 7 SP1: "
                      "check its minimum version in the API documentation, then list it in %s"
                      % (exe, dll, fn, sys.argv[1]))
                faults += 1
        print("%s: %d imports from %s" % (exe, len(imports), ", ".join(sorted({d for d, _ in imports}))))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
