#!/usr/bin/env python3
"""Checks one Windows program's resources as `windres -O rc` prints them
(read from standard input): the icon group is resource 1 (the first, so
icon index 0) with the sizes 16, 20, 24, 32, 40, 48, 64 and 256, the 256
entry a PNG; the version block carries VERSION as its file and product
version and names the product; the manifest asks for per-monitor (v2) DPI
awareness, Windows 10/11, common controls 6 and asInvoker. Prints one line
on success, each fault otherwise (exit 1).

    windres -i PROGRAM.exe -J coff -O rc | windows-resources-check.py NAME VERSION
"""
import re
import sys

WANTED_SIZES = [16, 20, 24, 32, 40, 48, 64, 256]


def octal_bytes(text):
    return [int(m, 8) for m in re.findall(r"\\([0-7]{3})", text)]


def blocks(rc, kind):
    """(name, body) of every resource of the numeric type `kind`."""
    return [(int(m.group(1)), m.group(2)) for m in
            re.finditer(r"^(\d+) %d /\*[^*]*\*/\s*\nBEGIN\n(.*?)^END" % kind, rc, re.S | re.M)]


def icon_words(body):
    """The first bytes of an RT_ICON block (windres prints little-endian 32-bit words)."""
    out = b""
    for w in re.findall(r"0x([0-9a-fA-F]+)L", body)[:2]:
        out += int(w, 16).to_bytes(4, "little")
    return out


def main(argv):
    name, version = argv[1], argv[2]
    rc = sys.stdin.read()
    faults = []
    groups = sorted(blocks(rc, 14))
    sizes = []
    if not groups or groups[0][0] != 1:
        faults.append("no icon group as resource 1 (found %s)" % [g[0] for g in groups])
    else:
        entries = re.findall(r'"((?:\\[0-7]{3}){4})", (\d+), (\d+), 0x[0-9a-fA-F]+L, (\d+)', groups[0][1])
        sizes = [octal_bytes(e[0])[0] or 256 for e in entries]
        if sorted(sizes) != WANTED_SIZES:
            faults.append("the icon group's sizes are %s, not %s" % (sorted(sizes), WANTED_SIZES))
        icons = dict(blocks(rc, 3))
        for e, size in zip(entries, sizes):
            if size == 256 and not icon_words(icons.get(int(e[3]), "")).startswith(b"\x89PNG"):
                faults.append("the 256 x 256 icon is not PNG-compressed")
    numeric = ", ".join(version.split(".") + ["0"] * (4 - len(version.split("."))))
    version_block = re.search(r"^\d+ VERSIONINFO\n(.*?)^END", rc, re.S | re.M)
    if not version_block:
        faults.append("no version block")
    else:
        v = version_block.group(1)
        for want in ("FILEVERSION " + numeric, "PRODUCTVERSION " + numeric, 'VALUE "FileVersion", "%s"' % version,
                     'VALUE "ProductVersion", "%s"' % version, 'VALUE "ProductName", "Calvorin Kivoro"',
                     'VALUE "OriginalFilename", "%s"' % name, 'VALUE "CompanyName", ', 'VALUE "LegalCopyright", ',
                     'VALUE "FileDescription", '):
            if want not in v:
                faults.append("the version block lacks %s" % want)
    manifests = blocks(rc, 24)
    text = "".join(re.findall(r'"((?:[^"]|"")*)"', manifests[0][1])).replace('""', '"') if manifests else ""
    for want in ("<dpiAwareness", ">PerMonitorV2</dpiAwareness>", ">true/pm</dpiAware>",
                 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"', 'name="Microsoft.Windows.Common-Controls"',
                 'level="asInvoker"'):
        if want not in text:
            faults.append("the manifest lacks %s" % want)
    if faults:
        for f in faults:
            print("%s: %s" % (name, f))
        return 1
    print("%s: icon group 1 (sizes %s, 256 as PNG), version %s, manifest PerMonitorV2 + true/pm, Windows 10/11, "
          "common controls 6, asInvoker" % (name, " ".join(map(str, sizes)), version))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
