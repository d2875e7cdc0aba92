#!/usr/bin/env python3
"""Checks the Windows folder a user starts Velqora from, and its batch files.

  check_installation.py --batch-files SOURCE_DIR
      the batch files in the checkout (packaging/windows)
  check_installation.py --install BUILD_DIR --cmake CMAKE --source SOURCE_DIR
      installs BUILD_DIR (a Windows build) into a fresh folder with `cmake --install` and checks
      that folder: exactly the listed files, the batch files, and the three executables (PE32+
      x86-64, GUI subsystem, stripped, identical, with icon, manifest and the version of the
      release identity)
  check_installation.py --zip PACKAGE --source SOURCE_DIR
      the same for the folder inside the package, which is named as the package is
      (Velqora-<version>-win64)

Prints one line per fault and exits 1 when there is any.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

BATCH_FILES = ("iniciar.bat", "iniciar_console.bat", "instalar.bat")
EXECUTABLES = ("Velqora.exe", "Velqora-Driver.exe", "Velqora-Recovery.exe")
TOP_LEVEL = set(BATCH_FILES) | set(EXECUTABLES) | {"frontend/", "assets/", "tools/", "licenses/"}
LICENSES = {"boost.txt", "fmt.txt", "font-inter.txt", "font-sora.txt", "gcc-runtime.txt",
            "mingw-w64-runtime.txt", "nlohmann-json.txt", "spdlog.txt", "zlib.txt"}
# Files of the checkout's installation folders that stay out of the installed one.
NOT_INSTALLED = {"assets": {"make-artwork.sh", "README.md"}, "tools": {".gitkeep"}, "frontend": set()}

faults = []


def fault(message):
    faults.append(message)


def files_under(root):
    out = set()
    for folder, dirs, files in os.walk(root):
        for name in files:
            out.add(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return out


# ---- batch files ----

def check_batch(path):
    name = os.path.basename(path)
    data = open(path, "rb").read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        fault(f"{name}: not UTF-8")
        return
    if not data.endswith(b"\r\n"):
        fault(f"{name}: does not end with CRLF")
    if re.search(rb"(?<!\r)\n", data):
        fault(f"{name}: a line ends with LF alone")
    if re.search(rb"\r(?!\n)", data):
        fault(f"{name}: a lone CR")
    lines = text.split("\r\n")
    if not lines[0].lower().startswith("@echo off"):
        fault(f"{name}: does not start with @echo off")
    uses_folder = False
    for number, line in enumerate(lines, 1):
        for m in re.finditer(r"%~dp0", line):
            uses_folder = True
            # Inside a double-quoted part of the line: an odd number of quotes before it.
            if line.count('"', 0, m.start()) % 2 == 0:
                fault(f"{name}:{number}: %~dp0 outside double quotes: {line.strip()}")
    if not uses_folder:
        fault(f"{name}: does not use %~dp0 for its folder")
    if "Velqora.exe" not in text:
        fault(f"{name}: does not name Velqora.exe")


# ---- executables ----

def pe_sections(data):
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, count, _, symbols_at, symbols, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    sections = []
    table = optional + optional_size
    for i in range(count):
        raw = data[table + 40 * i:table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
        # A long name is "/<offset>" into the COFF string table (only when symbols were kept).
        vsize, vaddr, rsize, rptr = struct.unpack_from("<IIII", raw, 8)
        sections.append((name, vaddr, vsize, rptr, rsize))
    return machine, magic, subsystem, symbols_at, symbols, sections


def resources(data, sections):
    """{type id: [data bytes, ...]} of the resource section."""
    rsrc = [s for s in sections if s[0] == ".rsrc"]
    if not rsrc:
        return {}
    _, base_rva, _, base_raw, _ = rsrc[0]

    def at(rva):
        return rva - base_rva + base_raw

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, base_raw + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base_raw + offset + 16 + 8 * i)
            yield name, target

    def leaves(target):
        if target & 0x80000000:
            for _, sub in entries(target & 0x7FFFFFFF):
                yield from leaves(sub)
        else:
            rva, size = struct.unpack_from("<II", data, base_raw + target)
            yield data[at(rva):at(rva) + size]

    out = {}
    for type_id, target in entries(0):
        out[type_id] = list(leaves(target))
    return out


def expected_file_version(source):
    config = open(os.path.join(source, "velqora", "base", "config.hpp"), encoding="utf-8").read()
    version = re.search(r'APP_VERSION = "([^"]*)"', config).group(1)
    m = re.fullmatch(r"(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:-(alpha|beta|rc)\.(\d{1,5}))?", version)
    if not m:
        raise ValueError(f"APP_VERSION {version} is not a release version")
    stage = {"alpha": 1, "beta": 2, "rc": 3, None: 4}[m.group(4)]
    n = int(m.group(5) or 0)
    numbers = (int(m.group(1)), int(m.group(2)), int(m.group(3)), stage * 10000 + n)
    return version, numbers


def check_executables(folder, source):
    version, numbers = expected_file_version(source)
    contents = {}
    for name in EXECUTABLES:
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        data = open(path, "rb").read()
        contents[name] = data
        try:
            machine, magic, subsystem, symbols_at, symbols, sections = pe_sections(data)
        except (ValueError, struct.error) as e:
            fault(f"{name}: not a Windows program ({e})")
            continue
        if machine != 0x8664 or magic != 0x20B:
            fault(f"{name}: not a PE32+ x86-64 program")
        if subsystem != 2:
            fault(f"{name}: subsystem {subsystem}, not the Windows GUI subsystem (2)")
        debug = [s[0] for s in sections if s[0].startswith(".debug") or s[0].startswith("/")]
        if debug or symbols_at or symbols:
            fault(f"{name}: not stripped (symbols {symbols}, sections {debug})")
        found = resources(data, sections)
        for type_id, what in ((3, "icon"), (14, "icon group"), (16, "version information"), (24, "manifest")):
            if not found.get(type_id):
                fault(f"{name}: no {what} resource")
        for block in found.get(16, []):
            at = block.find(struct.pack("<I", 0xFEEF04BD))
            if at < 0:
                fault(f"{name}: version information without its fixed part")
                continue
            ms, ls, pms, pls = struct.unpack_from("<IIII", block, at + 8)
            got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            if got != numbers or (pms, pls) != (ms, ls):
                fault(f"{name}: file version {got}, expected {numbers} for {version}")
            if version.encode("utf-16-le") not in block:
                fault(f"{name}: version text {version} missing from its version information")
    if len(contents) == len(EXECUTABLES) and len(set(contents.values())) != 1:
        fault("the three executables are not the same program")


# ---- the installed folder ----

def check_folder(folder, source):
    top = set()
    for entry in os.listdir(folder):
        top.add(entry + "/" if os.path.isdir(os.path.join(folder, entry)) else entry)
    for missing in sorted(TOP_LEVEL - top):
        fault(f"missing: {missing}")
    for extra in sorted(top - TOP_LEVEL):
        fault(f"not listed: {extra}")
    for data_folder, excluded in NOT_INSTALLED.items():
        installed = os.path.join(folder, data_folder)
        if not os.path.isdir(installed):
            continue
        expected = {f for f in files_under(os.path.join(source, data_folder)) if os.path.basename(f) not in excluded}
        got = files_under(installed)
        for f in sorted(expected - got):
            fault(f"missing: {data_folder}/{f}")
        for f in sorted(got - expected):
            fault(f"not listed: {data_folder}/{f}")
        for f in sorted(expected & got):
            if open(os.path.join(installed, f), "rb").read() != open(os.path.join(source, data_folder, f), "rb").read():
                fault(f"changed on the way: {data_folder}/{f}")
    licenses = os.path.join(folder, "licenses")
    if os.path.isdir(licenses):
        got = files_under(licenses)
        for f in sorted(LICENSES - got):
            fault(f"missing: licenses/{f}")
        for f in sorted(got - LICENSES):
            fault(f"not listed: licenses/{f}")
        for f in sorted(LICENSES & got):
            if os.path.getsize(os.path.join(licenses, f)) < 200:
                fault(f"licenses/{f}: too short to be a licence")
        boost = os.path.join(licenses, "boost.txt")
        if os.path.isfile(boost) and "Boost Software License - Version 1.0" not in open(boost, encoding="utf-8").read():
            fault("licenses/boost.txt: not the Boost Software License")
    for name in BATCH_FILES:
        if os.path.isfile(os.path.join(folder, name)):
            check_batch(os.path.join(folder, name))
    check_executables(folder, source)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch-files", metavar="SOURCE_DIR")
    parser.add_argument("--install", metavar="BUILD_DIR")
    parser.add_argument("--zip", metavar="PACKAGE")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--source")
    parser.add_argument("--keep", metavar="DIR", help="install into DIR (kept) instead of a temporary folder")
    args = parser.parse_args()
    if args.batch_files:
        for name in BATCH_FILES:
            check_batch(os.path.join(args.batch_files, "packaging", "windows", name))
    elif args.install and args.source:
        with tempfile.TemporaryDirectory() as scratch:
            prefix = args.keep or os.path.join(scratch, "Velqora")
            done = subprocess.run([args.cmake, "--install", args.install, "--prefix", prefix],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0:
                print(done.stdout, file=sys.stderr)
                fault(f"cmake --install failed ({done.returncode})")
            else:
                check_folder(prefix, args.source)
    elif args.zip and args.source:
        version, _ = expected_file_version(args.source)
        top = f"Velqora-{version}-win64"
        if os.path.basename(args.zip) != top + ".zip":
            fault(f"package named {os.path.basename(args.zip)}, expected {top}.zip")
        with tempfile.TemporaryDirectory() as scratch, zipfile.ZipFile(args.zip) as package:
            roots = {name.split("/", 1)[0] for name in package.namelist()}
            if roots != {top}:
                fault(f"package holds {sorted(roots)}, expected the one folder {top}")
            else:
                package.extractall(scratch)
                check_folder(os.path.join(scratch, top), args.source)
    else:
        parser.error("give --batch-files SOURCE_DIR, or --install BUILD_DIR or --zip PACKAGE with --source SOURCE_DIR")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
