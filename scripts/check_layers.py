#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header of a higher layer,
or reaches the HTTP library past the program's one bounded reader.

Layers, lowest first: core < platform < net < updater < data < python <
backend < commands < shell = tray = webext < main. Includes are the quoted form
"<folder>/<file>"; folders outside this list (generated headers) are free.
Only net/http.cpp (the reader) and net/curl_loader.cpp (which opens the
library) include <curl/...>: every answer goes through the reader's bounds.

  check_layers.py [SRC_DIR]   check a tree (default: src/ beside this script)
  check_layers.py --self-test check that an upward include is caught
"""
import pathlib
import re
import sys
import tempfile

RANK = {"core": 0, "platform": 1, "net": 2, "updater": 3, "data": 4, "python": 5,
        "backend": 6, "commands": 7, "shell": 8, "tray": 8, "webext": 8, "main": 9}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"', re.M)
CURL_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]curl/', re.M)
CURL_DOORS = {("net", "http.cpp"), ("net", "curl_loader.cpp")}


def violations(src: pathlib.Path):
    out = []
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".cpp", ".hpp", ".h", ".cc") or not f.is_file():
            continue
        layer = f.relative_to(src).parts[0]
        if layer not in RANK:
            out.append(f"{f}: folder '{layer}' has no place in the layer order")
            continue
        text = f.read_text(encoding="utf-8", errors="replace")
        for m in CURL_INCLUDE.finditer(text):
            if f.relative_to(src).parts not in CURL_DOORS:
                line = text.count("\n", 0, m.start()) + 1
                out.append(f"{f}:{line}: includes the HTTP library; HTTP answers are read through net/http.hpp")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            if target in RANK and RANK[target] > RANK[layer]:
                line = text.count("\n", 0, m.start()) + 1
                out.append(f"{f}:{line}: {layer}/ includes {target}/ (a higher layer)")
    return out


def self_test() -> int:
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        (root / "core").mkdir()
        (root / "data").mkdir()
        (root / "core" / "a.hpp").write_text('#pragma once\n')
        (root / "data" / "b.cpp").write_text('#include "core/a.hpp"\n#include "data/b.hpp"\n')
        if violations(root):
            print("self-test: a downward include was reported", file=sys.stderr)
            return 1
        (root / "core" / "c.cpp").write_text('#include <vector>\n  #  include "data/b.hpp"\n')
        found = violations(root)
        if len(found) != 1 or "core/ includes data/" not in found[0] or ":2:" not in found[0]:
            print(f"self-test: the upward include was not reported exactly: {found}", file=sys.stderr)
            return 1
        (root / "core" / "c.cpp").unlink()
        (root / "net").mkdir()
        (root / "net" / "http.cpp").write_text('#include <curl/curl.h>\n')
        (root / "data" / "b.cpp").write_text('#include "core/a.hpp"\n#include <curl/curl.h>\n')
        found = violations(root)
        if len(found) != 1 or "data/b.cpp:2:" not in found[0] or "HTTP library" not in found[0]:
            print(f"self-test: the HTTP library outside the reader was not reported exactly: {found}",
                  file=sys.stderr)
            return 1
    print("self-test: upward include and the HTTP library outside its reader caught")
    return 0


def main(argv) -> int:
    if argv[1:] == ["--self-test"]:
        return self_test()
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    found = violations(src)
    for v in found:
        print(v, file=sys.stderr)
    if found:
        print(f"{len(found)} include(s) out of place", file=sys.stderr)
        return 1
    print("layers: every include points downward; the HTTP library only behind its reader")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
