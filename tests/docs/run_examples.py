#!/usr/bin/env python3
"""Runs the examples of README.md and docs/*.md as a reader would type them.

    run_examples.py SOURCE_DIR BUILD_DIR [PAGE...]

Every ```sh block of a page runs, in order, with bash -e in a scratch directory of the page's
own that holds a copy of examples/ and the files of tests/docs/files/, with `build` a link to
the build directory and the programs on PATH. Blocks build on one another within a page, as a
reader's shell would. ```python blocks run the same way when the build has the Python package,
with the interpreter CORVAFIT_PYTHON_EXECUTABLE names.

A comment on the line before a fence says more about the block:
  <!-- not run: REASON -->   the block cannot run here (a cluster, root, the whole suite...)
  <!-- needs: mpi -->        runs when the build has the MPI programs and mpirun exists
  <!-- needs: export -->     runs when the build has corvafit-export (-DCORVAFIT_EXPORT=ON)
  <!-- check: stdout -->     a ```text block: the standard output of the block run last, line
                             by line with runs of blanks as one; a line "..." stands for any
  <!-- check: FILE -->       a ```text block: the first lines of FILE in the scratch directory
  <!-- line of: FILE -->     not run; each line of the block is a line of FILE (in the source
                             tree), so that a script runs exactly what the page says

Commands that configure and build the project are left out of a block (ctest runs in a built
tree), so the README's first command runs as its part after the build.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```$", re.S | re.M)
MARK = re.compile(r"<!--\s*(not run|needs|check|line of):\s*(.*?)\s*-->\s*$")
# The configure-and-build prefix of a command; the rest of the command still runs.
BUILD_STEP = re.compile(
    r"^(scripts/install-deps\.sh && )?cmake -S \. -B build -G Ninja[^&]*&& "
    r"cmake --build build -j \d+( && |$)")


def blocks(text):
    """(language, code, marks, line) of every fenced block."""
    for match in FENCE.finditer(text):
        before = text[:match.start()].rstrip("\n").split("\n")
        marks = {}
        for line in reversed(before):
            found = MARK.search(line)
            if not found:
                break
            marks[found.group(1)] = found.group(2)
        yield match.group(1), match.group(2), marks, text.count("\n", 0, match.start()) + 1


def indented_blocks(text):
    """Lines of code blocks written by indentation, which this check would not run: a line of
    four leading blanks after a blank line, outside a list."""
    lines = text.split("\n")
    found, inside_fence, in_list = [], False, False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            inside_fence = not inside_fence
            continue
        if inside_fence:
            continue
        if re.match(r"^(- |\d+\. )", line):
            in_list = True
        elif line and not line.startswith(" "):
            in_list = False
        if (line.startswith("    ") and number > 1 and not lines[number - 2].strip()
                and not in_list):
            found.append(number)
    return found


def without_build_steps(code):
    kept = []
    for line in code.split("\n"):
        line = BUILD_STEP.sub("", line)
        if line.strip():
            kept.append(line)
    return "\n".join(kept) + "\n"


def collapse(line):
    return " ".join(line.split())


def matches(expected, actual):
    """Whether the lines of `actual` follow `expected`, "..." standing for any run of lines."""
    want = [collapse(l) for l in expected.strip("\n").split("\n")]
    have = [collapse(l) for l in actual.strip("\n").split("\n")]
    if "..." not in want:
        return want == have
    position = 0
    for line in want:
        if line == "...":
            continue
        while position < len(have) and have[position] != line:
            position += 1
        if position == len(have):
            return False
        position += 1
    return True


class Page:
    def __init__(self, source, build, path, scratch):
        self.source, self.build, self.path = source, build, path
        self.name = os.path.relpath(path, source)
        self.dir = scratch
        self.failures, self.skipped, self.ran = [], [], 0
        self.last_stdout = ""
        # A check that follows a block this build cannot run has nothing to compare.
        self.last_skipped = False
        shutil.copytree(os.path.join(source, "examples"), os.path.join(scratch, "examples"))
        files = os.path.join(source, "tests", "docs", "files")
        for name in os.listdir(files):
            shutil.copy(os.path.join(files, name), scratch)
        os.symlink(build, os.path.join(scratch, "build"))
        self.env = dict(os.environ)
        self.env["PATH"] = build + os.pathsep + self.env.get("PATH", "")
        self.env["PYTHONPATH"] = os.path.join(build, "python")
        # mpirun refuses root without these; a container's CI runs as root.
        self.env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
        self.env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"

    def where(self, line):
        return f"{self.name}:{line}"

    def run(self, argv, code, line, env=None):
        result = subprocess.run(argv, input=code, cwd=self.dir, env=env or self.env,
                                capture_output=True, text=True, timeout=600)
        self.ran += 1
        self.last_stdout = result.stdout
        self.last_skipped = False
        if result.returncode != 0:
            self.failures.append(f"{self.where(line)}: exit {result.returncode}\n{code}"
                                 f"standard error:\n{result.stderr}")

    def skip(self, line, why):
        self.skipped.append(f"{self.where(line)}: {why}")
        self.last_skipped = True

    def check(self, what, expected, line):
        if self.last_skipped:
            self.skipped.append(f"{self.where(line)}: not checked, the block before it did not run")
            return
        if what == "stdout":
            actual, label = self.last_stdout, "standard output"
        else:
            path = os.path.join(self.dir, what)
            if not os.path.exists(path):
                self.failures.append(f"{self.where(line)}: {what} was not written")
                return
            with open(path) as f:
                count = len(expected.strip("\n").split("\n"))
                actual = "".join(f.readline() for _ in range(count))
            label = what
        if not matches(expected, actual):
            self.failures.append(f"{self.where(line)}: {label} differs from the page\n"
                                 f"page:\n{expected}\nactual:\n{actual}")

    def visit(self, language, code, marks, line):
        if "line of" in marks:
            with open(os.path.join(self.source, marks["line of"])) as f:
                lines = f.read().split("\n")
            for wanted in code.strip("\n").split("\n"):
                if wanted not in lines:
                    self.failures.append(f"{self.where(line)}: not a line of {marks['line of']}: "
                                         f"{wanted}")
            self.skipped.append(f"{self.where(line)}: not run, a line of {marks['line of']}")
            return
        if "not run" in marks:
            self.skipped.append(f"{self.where(line)}: not run: {marks['not run']}")
            return
        if marks.get("needs") == "mpi" and not (
                os.path.exists(os.path.join(self.build, "mpi", "corvafit")) and
                shutil.which("mpirun")):
            self.skip(line, "skipped, no MPI build")
            return
        if marks.get("needs") == "export" and not os.path.exists(
                os.path.join(self.build, "corvafit-export")):
            self.skip(line, "skipped, no ONNX export built")
            return
        if "check" in marks:
            self.check(marks["check"], code, line)
        elif language == "sh":
            self.run(["bash", "-e"], without_build_steps(code), line)
        elif language == "python":
            if not os.path.isdir(os.path.join(self.build, "python", "corvafit")):
                self.skip(line, "skipped, no Python package built")
                return
            python = os.environ.get("CORVAFIT_PYTHON_EXECUTABLE", sys.executable)
            env = dict(self.env)
            # A sanitizer build's module needs its runtimes loaded before the interpreter's own.
            if os.environ.get("CORVAFIT_PYTHON_PRELOAD"):
                env["LD_PRELOAD"] = os.environ["CORVAFIT_PYTHON_PRELOAD"]
            self.run([python, "-"], code, line, env)


def main():
    source, build = (os.path.abspath(p) for p in sys.argv[1:3])
    pages = sys.argv[3:] or ["README.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs"))
        if name.endswith(".md"))
    failures = []
    with tempfile.TemporaryDirectory(prefix="corvafit-docs.") as tmp:
        for number, name in enumerate(pages):
            path = os.path.join(source, name)
            scratch = os.path.join(tmp, str(number))
            os.mkdir(scratch)
            page = Page(source, build, path, scratch)
            with open(path) as f:
                text = f.read()
            for block in blocks(text):
                page.visit(*block)
            for line in indented_blocks(text):
                page.failures.append(f"{page.where(line)}: an indented code block; write it "
                                     "fenced (```sh), so that this check runs it")
            print(f"{page.name}: {page.ran} blocks run")
            for note in page.skipped:
                print("  " + note)
            failures += page.failures
    for failure in failures:
        print("FAILED " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
