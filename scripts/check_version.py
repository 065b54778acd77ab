#!/usr/bin/env python3
"""Fails unless the program's version has one source: `project(... VERSION x.y.z)`
in CMakeLists.txt. The front end's package files must carry the same value,
and no other file of the program (native sources, manifest, page sources
outside tests) may write the version out; they read it from the build.

  check_version.py [ROOT]   check a tree (default: the tree above this script)
  check_version.py --self-test
"""
import json
import pathlib
import re
import sys
import tempfile

PROJECT = re.compile(r"^\s*project\s*\(\s*\w+\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", re.M | re.I)
# Where the program's own code lives; test files may use versions as data.
SCANNED = ["src", "manifest", "frontend/src", "frontend/public", "frontend/index.html", "frontend/vite.config.ts"]
TEST_FILE = re.compile(r"(\.test\.tsx?|testHarness\.ts)$")


def problems(root):
    root = pathlib.Path(root)
    m = PROJECT.search((root / "CMakeLists.txt").read_text(encoding="utf-8"))
    if not m:
        return ["CMakeLists.txt: no project(... VERSION x.y.z)"]
    version = m.group(1)
    out = []
    pkg = root / "frontend" / "package.json"
    if pkg.exists():
        got = json.loads(pkg.read_text(encoding="utf-8")).get("version")
        if got != version:
            out.append(f"frontend/package.json: version {got!r}, the build's is {version!r}")
    lock = root / "frontend" / "package-lock.json"
    if lock.exists():
        doc = json.loads(lock.read_text(encoding="utf-8"))
        for where, got in (("version", doc.get("version")),
                           ('packages[""].version', doc.get("packages", {}).get("", {}).get("version"))):
            if got is not None and got != version:
                out.append(f"frontend/package-lock.json: {where} {got!r}, the build's is {version!r}")
    literal = re.compile(r"(?<![0-9.])" + re.escape(version) + r"(?![0-9])")
    for rel in SCANNED:
        base = root / rel
        files = [base] if base.is_file() else sorted(p for p in base.rglob("*") if p.is_file()) if base.is_dir() else []
        for f in files:
            if "node_modules" in f.parts or TEST_FILE.search(f.name):
                continue
            try:
                text = f.read_text(encoding="utf-8")
            except (UnicodeDecodeError, OSError):
                continue
            for n, line in enumerate(text.splitlines(), 1):
                if literal.search(line):
                    out.append(f"{f.relative_to(root)}:{n}: writes the version {version} instead of reading it from the build")
    return out


def self_test():
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        (root / "frontend" / "src").mkdir(parents=True)
        (root / "src").mkdir()
        (root / "CMakeLists.txt").write_text("project(x VERSION 2.3.4 LANGUAGES CXX)\n")
        (root / "frontend" / "package.json").write_text('{"name": "x", "version": "2.3.4"}')
        (root / "frontend" / "src" / "a.test.ts").write_text('const v = "2.3.4";\n')
        (root / "src" / "ok.cpp").write_text('const char* v = "12.3.45";\n')
        assert problems(root) == [], problems(root)
        (root / "frontend" / "package.json").write_text('{"name": "x", "version": "2.3.3"}')
        (root / "src" / "bad.cpp").write_text('const char* v = "2.3.4";\n')
        found = problems(root)
        assert len(found) == 2 and "package.json" in found[0] and "bad.cpp:1" in found[1], found
    print("check_version self-test: ok")
    return 0


def main(argv):
    if argv[1:2] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = problems(root)
    for p in found:
        print(p, file=sys.stderr)
    if not found:
        print("version: one source (CMakeLists.txt)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
