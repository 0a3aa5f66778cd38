"""Whether a workflow run is still working in a directory, for korvane-workflow before
it resumes there.

Snakemake locks the directory it runs in (.snakemake/locks/); a run that was killed
leaves its locks behind, and the next run must release them (snakemake --unlock) to
start. Releasing the locks of a run that is still alive would let two runs work on the
same files at once, so the locks are released only when no Snakemake process of this
host works in the directory (its current directory, found in /proc). A run started from
another host (a shared file system) cannot be seen from here: the wrapper's pid file
names the host, and the run is refused until that file is removed.

    python3 -m kvwf.runlock DIR

prints "free" (no locks, nothing running), "stale" (locks of a run that is gone), or
names the live run on standard error and ends with status 3."""

import os
import socket
import sys

PIDFILE = os.path.join(".snakemake", "korvane-workflow.pid")


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # pid (comm) state ppid ...: comm may hold blanks and parentheses.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def _ancestors(pid):
    seen = set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        pid = _parent(pid)
    return seen


def _is_run(args):
    """Whether a command line is a workflow run that locks its directory: snakemake or
    the wrapper, not a cluster job (--nolock) nor an unlock."""
    names = [os.path.basename(a) for a in args[:3]] + ["", ""]
    run = (names[0] in ("snakemake", "korvane-workflow")
           or (names[0].startswith("python") and (names[1] == "snakemake" or args[1:3] == ["-m", "snakemake"]))
           or (names[0] in ("bash", "sh") and names[1] == "korvane-workflow"))
    return run and "--nolock" not in args and "--unlock" not in args


def live_runs(workdir):
    """(pid, command line) of the runs of this host working in `workdir`, other than the
    calling process and its ancestors."""
    workdir = os.path.realpath(workdir)
    mine = _ancestors(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in mine:
            continue
        try:
            if os.path.realpath(os.readlink(f"/proc/{entry}/cwd")) != workdir:
                continue
        except OSError:
            continue
        args = _cmdline(entry)
        if _is_run(args):
            found.append((int(entry), " ".join(args)))
    return sorted(found)


def has_locks(workdir):
    locks = os.path.join(workdir, ".snakemake", "locks")
    return os.path.isdir(locks) and any(name.endswith(".lock") for name in os.listdir(locks))


def state(workdir):
    """("free" | "stale" | "live", message)."""
    runs = live_runs(workdir)
    if runs:
        pid, command = runs[0]
        return "live", (f"another run is working in this directory (process {pid}: {command[:300]}); "
                        f"wait for it to end, or stop it (kill {pid}) and start again")
    pidfile = os.path.join(workdir, PIDFILE)
    try:
        with open(pidfile) as f:
            host = f.read().split()[0]
    except (OSError, IndexError):
        host = ""
    if host and host != socket.gethostname():
        return "live", (f"a run started on host {host} may still be working in this directory; if it is no "
                        f"longer running, remove {os.path.abspath(pidfile)} and start again")
    if has_locks(workdir) or os.path.exists(pidfile):
        return "stale", "the previous run in this directory ended early: resuming it"
    return "free", ""


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python3 -m kvwf.runlock DIR", file=sys.stderr)
        return 2
    verdict, message = state(argv[0])
    if message:
        print(f"korvane-workflow: {message}", file=sys.stderr)
    if verdict == "live":
        return 3
    print(verdict)
    return 0


if __name__ == "__main__":
    sys.exit(main())
