#!/usr/bin/env python3
"""The include rule between the layers of velqora/: a file includes headers of its own layer or
of a lower one, never of a higher one, and no file outside a platform backend includes that
backend's headers. It mirrors the library graph of the top CMakeLists.txt:

    base -> platform (+ its backend: platform/sim or platform/win32) -> host -> state -> services
         -> bridge -> ui -> app -> main.cpp

host (the program's own operating system) needs only the platform's interfaces (the Environment
its data folders are decided from). State and services reach host only through paths.hpp (the
data and installation folders), threads.hpp (named threads whose bodies log) and crypto.hpp (digests
and signature checks, pure computations): everything else
of host (direct file access, console, crash hooks, message boxes) is for bridge, ui and app,
since a service touches files only through the platform's file system.

    check_layers.py <source dir>   checks the tree; lists every breach and exits with 1
    check_layers.py --self-test    plants breaches in a scratch tree and checks each is found
"""
import os
import re
import sys
import tempfile

LAYERS = ["base", "platform", "host", "state", "services", "bridge", "ui", "app"]
BACKENDS = ["platform/sim", "platform/win32"]
# Headers of host that state and services may include.
HOST_FOR_SERVICES = {"velqora/host/paths.hpp", "velqora/host/threads.hpp", "velqora/host/crypto.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".inc")


def layer_of(path):
    """The layer of a path relative to the source dir ("velqora/services/shell/x.cpp"), or None."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "velqora":
        return None
    if parts[1] == "platform" and len(parts) >= 4 and parts[2] in ("sim", "win32"):
        return "platform/" + parts[2]
    return parts[1] if parts[1] in LAYERS else None


def rank(layer):
    return LAYERS.index("platform") if layer in BACKENDS else LAYERS.index(layer)


def breach(source, source_layer, header):
    """Why `source` (of `source_layer`, None for main.cpp) may not include `header`, or None."""
    if not header.startswith("velqora/"):
        return "includes a project header by a relative name; name it from the source dir (velqora/...)"
    target = layer_of(header)
    if target is None:
        return "includes a header outside every layer"
    if target in BACKENDS and source_layer != target:
        return "includes the " + target + " backend, which only the backend itself may include"
    if source_layer is None:  # the program's entry: everything but the backends
        return None
    if source_layer in BACKENDS:
        return None if rank(target) <= rank(source_layer) else "includes the higher layer " + target
    if rank(target) > rank(source_layer):
        return "includes the higher layer " + target
    if target == "host" and source_layer in ("state", "services") and header not in HOST_FOR_SERVICES:
        return "includes host beyond " + " and ".join(sorted(HOST_FOR_SERVICES))
    return None


def sources(root):
    for name in ("main.cpp", "overlay_entry.cpp"):
        if os.path.isfile(os.path.join(root, name)):
            yield name
    for folder, _, files in os.walk(os.path.join(root, "velqora")):
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")


def check(root):
    """Every breach in the tree at `root`, as "file:line: reason: header"."""
    found = []
    for source in sources(root):
        if source.startswith("velqora/"):
            source_layer = layer_of(source)
            if source_layer is None:
                found.append(source + ": lies in no layer; add its folder to the layer table")
                continue
        else:
            source_layer = None
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or m.group(1) == "<" and not m.group(2).startswith("velqora/"):
                    continue  # a system or library header (the Windows seam has its own test)
                reason = breach(source, source_layer, m.group(2))
                if reason:
                    found.append("{}:{}: {}: {}".format(source, number, reason, m.group(2)))
    return found


def self_test():
    # (file, header, breach expected)
    cases = [
        ("velqora/base/a.cpp", "velqora/base/errors.hpp", False),
        ("velqora/base/a.hpp", "velqora/platform/random.hpp", True),
        ("velqora/platform/a.hpp", "velqora/base/jsonutil.hpp", False),
        ("velqora/platform/a.cpp", "velqora/platform/sim/sim_platform.hpp", True),
        ("velqora/platform/a.cpp", "velqora/state/storage.hpp", True),
        ("velqora/platform/sim/a.cpp", "velqora/platform/registry.hpp", False),
        ("velqora/platform/sim/a.cpp", "velqora/platform/win32/win32_platform.hpp", True),
        ("velqora/platform/sim/a.cpp", "velqora/host/paths.hpp", True),
        ("velqora/platform/win32/a.cpp", "velqora/platform/win32/win32_text.hpp", False),
        ("velqora/host/a.cpp", "velqora/platform/environment.hpp", False),
        ("velqora/host/win32/a.cpp", "velqora/host/host_io.hpp", False),
        ("velqora/host/posix/a.cpp", "velqora/state/storage.hpp", True),
        ("velqora/state/a.cpp", "velqora/services/shell/winutil.hpp", True),
        ("velqora/services/shell/a.cpp", "velqora/host/paths.hpp", False),
        ("velqora/services/shell/a.cpp", "velqora/host/threads.hpp", False),
        ("velqora/services/shell/a.cpp", "velqora/host/host_io.hpp", True),
        ("velqora/services/tuning/a.cpp", "velqora/platform/sim/sim_platform.hpp", True),
        ("velqora/services/tuning/a.cpp", "velqora/services/shell/winutil.hpp", False),
        ("velqora/services/tuning/a.cpp", "velqora/bridge/web_bridge.hpp", True),
        ("velqora/services/tuning/a.cpp", "winutil.hpp", True),
        ("velqora/bridge/a.cpp", "velqora/app/background_monitor.hpp", True),
        ("velqora/bridge/requests/a.cpp", "velqora/bridge/web_bridge.hpp", False),
        ("velqora/bridge/a.cpp", "velqora/host/paths.hpp", False),
        ("velqora/ui/a.hpp", "velqora/app/single_instance.hpp", True),
        ("velqora/ui/a.cpp", "velqora/bridge/web_bridge.hpp", False),
        ("velqora/app/a.cpp", "velqora/ui/web_app.hpp", False),
        ("velqora/app/a.cpp", "velqora/platform/sim/sim_platform.hpp", True),
        ("velqora/overlay/a.cpp", "velqora/base/errors.hpp", True),
        ("velqora/misc/a.cpp", "velqora/base/errors.hpp", True),
        ("main.cpp", "velqora/app/app_main.hpp", False),
        ("main.cpp", "velqora/platform/default_platform.hpp", False),
        ("main.cpp", "velqora/platform/win32/win32_platform.hpp", True),
    ]
    failures = []
    for source, header, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, source)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write('#pragma once\n#include <string>\n#include "{}"\n'.format(header))
            found = check(root)
            if bool(found) != expected:
                failures.append("{} including {}: expected {}, got {}".format(
                    source, header, "a breach" if expected else "none", found or "none"))
    # A system header, a commented-out include and an include in the middle of a file.
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "velqora/base/b.cpp")
        os.makedirs(os.path.dirname(path))
        with open(path, "w", encoding="utf-8") as f:
            f.write('#include <vector>\n// #include "velqora/app/roles.hpp"\nint x;\n  #  include "velqora/ui/web_app.hpp"\n')
        found = check(root)
        if len(found) != 1 or not found[0].startswith("velqora/base/b.cpp:4:"):
            failures.append("mixed file: expected one breach on line 4, got {}".format(found))
    for f in failures:
        print("self-test: " + f)
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = check(argv[1])
    for line in found:
        print(line)
    if found:
        print("{} include(s) break the layer rule".format(len(found)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
