"""Shared paths and helpers of the korvane-report tests."""

import gzip
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(REPORT_DIR)
GOLDEN = os.path.join(REPO, "tests", "golden", "runs")
SCRIPT = os.path.join(REPORT_DIR, "korvane-report")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

sys.path.insert(0, REPORT_DIR)
sys.path.insert(0, HERE)


def run_report(*args):
    """Run the korvane-report script as a user would; returns CompletedProcess."""
    return subprocess.run([PYTHON, SCRIPT, *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def golden(name):
    """A golden whole-program run of korvane (its folder, tables without prefix)."""
    return os.path.join(GOLDEN, name) + os.sep


def copy_run(name, dest, prefix):
    """Copy a golden run to dest as the tables of -outprefix dest/prefix;
    returns that prefix."""
    src = os.path.join(GOLDEN, name)
    os.makedirs(dest, exist_ok=True)
    for f in os.listdir(src):
        if f != "stdout.txt":
            shutil.copy(os.path.join(src, f), os.path.join(dest, "%s_%s" % (prefix, f)))
    return os.path.join(str(dest), prefix)


def write_merged(path, header, rows):
    """A workflow-style merged table: tab-separated, gzip, header."""
    with gzip.open(path, "wt") as f:
        f.write("\t".join(header) + "\n")
        for r in rows:
            f.write("\t".join(str(v) for v in r) + "\n")


def skip_or_fail(reason):
    """Skip a test whose tool is missing, saying why; under CI (CI=true) the
    tools are installed by .ci/run, so a missing one fails the test instead."""
    if os.environ.get("CI") == "true":
        pytest.fail("missing under CI: " + reason)
    pytest.skip(reason)


def korvane_bin():
    """The korvane binary of a build (KORVANE_BIN, else build/korvane)."""
    path = os.environ.get("KORVANE_BIN", os.path.join(REPO, "build", "korvane"))
    if not os.access(path, os.X_OK):
        skip_or_fail("korvane binary not built (%s); build it or set KORVANE_BIN" % path)
    return path
