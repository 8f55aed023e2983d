#!/usr/bin/env python3
"""Product code reads the environment only through the seam accessor
(QUARN_SEAM, compat/base/include/quarn/seams.h) and the few reads the
production build keeps (libzo's options and locale); every seam of
seams.def has its row in docs/security.md (and every row names a seam) and
its line in README.md. With --children: no product code starts a program
with the environment it was given (execv, execvp, execl, execlp, system,
popen, or environ handed to execve or posix_spawn): every child gets an
explicit one."""
import os
import re
import sys

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
PRODUCT = ("compat", "lib", "scriptrun", "webmand", "plugins")
# Test code beside product code: tests, fakes, fuzz targets, test helpers.
NOT_PRODUCT = re.compile(r"(^|/)(tests|fakes)/|_test(_util)?\.(cc|h)$|_fuzz\.cc$|"
                         r"(^|/)test_util\.h$|_fixture\.h$|scriptrun/python/fake_runtime\.c$")
# The reads that stay: the accessor itself, libzo's LIBZO_OPTIONS
# (secure_getenv) and the locale variables.
KEPT = {"compat/base/seams.cc", "lib/zo/zo_handle.cc"}
READ = re.compile(r"\b(?:secure_getenv|getenv)\s*\(")
# Starts of a program that pass on the process's own environment.
INHERIT = re.compile(r"\b(?:execv|execvp|execl|execlp|system|popen)\s*\(|\benviron\b")
COMMENT = re.compile(r"^\s*(//|/?\*)")
# Lines the production build does not compile: the test build's own hand-on
# of its seam variables to the stand-ins it starts.
PP_IF = re.compile(r"^\s*#\s*if")
PP_TEST_IF = re.compile(r"^\s*#\s*(ifdef\s+QUARN_TEST_HOOKS\b|if\s+defined\s*\(?\s*QUARN_TEST_HOOKS\b)")
PP_ELSE = re.compile(r"^\s*#\s*(else|elif)\b")
PP_ENDIF = re.compile(r"^\s*#\s*endif\b")


def main():
    # --children: only the check of the programs started (an entry of its
    # own); else every other check.
    children = "--children" in sys.argv[1:]
    bad, inherit = [], []
    for top in PRODUCT:
        for dirpath, _, files in os.walk(os.path.join(SRC, top)):
            for f in files:
                path = os.path.relpath(os.path.join(dirpath, f), SRC)
                if not f.endswith((".c", ".cc", ".h")) or NOT_PRODUCT.search(path):
                    continue
                with open(os.path.join(SRC, path), errors="replace") as fh:
                    test_only = []  # per open #if: whether it is the test build's alone
                    for n, line in enumerate(fh, 1):
                        if PP_IF.match(line):
                            test_only.append(bool(PP_TEST_IF.match(line)))
                        elif PP_ELSE.match(line) and test_only:
                            test_only[-1] = False
                        elif PP_ENDIF.match(line) and test_only:
                            test_only.pop()
                        if COMMENT.match(line):
                            continue
                        if READ.search(line) and path not in KEPT:
                            bad.append(f"{path}:{n}: {line.strip()}")
                        if INHERIT.search(line) and not any(test_only):
                            inherit.append(f"{path}:{n}: {line.strip()}")
    if children:
        for b in inherit:
            print(f"a program started with the caller's environment: {b}")
        print(f"{len(inherit)} programs started with the caller's environment")
        return 1 if inherit else 0
    for b in bad:
        print(f"environment read outside QUARN_SEAM: {b}")

    with open(os.path.join(SRC, "compat/base/include/quarn/seams.def")) as f:
        seams = re.findall(r"^QUARN_SEAM_VAR\((\w+),", f.read(), re.M)
    with open(os.path.join(SRC, "docs/security.md")) as f:
        doc = f.read()
    part = doc.split("### Environment seams of the test build", 1)
    rows = set()
    if len(part) == 2:
        table = part[1].split("\n#", 1)[0]
        rows = {m for l in table.splitlines() if l.startswith("| `")
                for m in re.findall(r"`(\w+)`", l.split("|")[1])}
    missing = [s for s in seams if s not in rows]
    extra = sorted(rows - set(seams))
    for s in missing:
        print(f"docs/security.md: no row for the seam {s}")
    for s in extra:
        print(f"docs/security.md: a row for {s}, which seams.def does not list")
    with open(os.path.join(SRC, "README.md")) as f:
        readme = f.read().split("## The test build and the production build", 1)
    listed = set(re.findall(r"`(\w+)`", readme[1].split("\n#", 1)[0])) if len(readme) == 2 else set()
    unlisted = [s for s in seams if s not in listed]
    for s in unlisted:
        print(f"README.md: the seam {s} is not in the test build's list")
    print(f"{len(seams)} seams, {len(bad)} reads outside the accessor")
    return 1 if bad or missing or extra or unlisted else 0


if __name__ == "__main__":
    sys.exit(main())
