"""The tests' names as ctest lists and reports them: the value-parameterised
cases go by their own names, with no printed parameter value (GoogleTest
prints a value it has no printer for as a dump of its bytes).

    python3 ctest_names_test.py BUILD_DIR CTEST
"""
import re
import subprocess
import sys

# A case of a value-parameterised suite: Instance/Suite.Test/case.
PARAMETERISED = re.compile(r"^[^/\s]+/[^/\s]+\.[^/\s]+/[^/\s]+$")


def main():
    build, ctest = sys.argv[1], sys.argv[2]
    out = subprocess.run([ctest, "-N"], cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         check=True).stdout
    names = [m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+: (.*)$", out, re.M)]
    failed = []
    if not any(PARAMETERISED.match(n) for n in names):
        failed.append(f"no value-parameterised case among the {len(names)} tests listed")
    for n in names:
        if re.search(r"#|GetParam\(\)|byte object", n):
            failed.append(f"a name with a printed value: {n[:160]}")
    for f in failed[:20]:
        print(f"ctest_names: FAIL: {f}", file=sys.stderr)
    if failed:
        return 1
    print(f"ctest_names: ok ({len(names)} names, none with a printed value)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
