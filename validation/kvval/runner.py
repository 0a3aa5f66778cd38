"""Runs the simulations and the korvane runs of the validation, in parallel over
the cores (one single-threaded korvane per core, so that every run is a
deterministic function of its seed)."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import threading
import time

from . import plan


class RunFailed(Exception):
    pass


def _run(cmd, log):
    with open(log, "w") as f:
        r = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        with open(log) as f:
            tail = f.read()[-2000:]
        raise RunFailed("%s failed (status %d), see %s:\n%s" % (" ".join(cmd), r.returncode, log, tail))


def simulate(simulator, dataset, observation, seed, outdir):
    """The files of one observation of a data set (a fresh directory)."""
    extra = plan.OBSERVATIONS[observation][0]
    tmp = outdir + ".part"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(os.path.dirname(outdir), exist_ok=True)
    cmd = [simulator, *dataset.args, *extra, "-seed", str(seed), "-outdir", tmp]
    _run(cmd, tmp + ".log")
    shutil.rmtree(outdir, ignore_errors=True)
    os.replace(tmp, outdir)
    os.replace(tmp + ".log", outdir + ".log")


def korvane_run(korvane, data_dir, args, chain, seed, prefix):
    """One korvane run on the files of data_dir; returns its wall time in seconds."""
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    resolved = [os.path.join(data_dir, a) if os.path.exists(os.path.join(data_dir, a)) else a for a in args]
    cmd = [korvane, *resolved, *chain, "-seed", str(seed), "-nthreads", "1", "-outprefix", prefix]
    t0 = time.monotonic()
    _run(cmd, prefix + ".stdout")
    seconds = time.monotonic() - t0
    with open(prefix + ".json", "w") as f:
        json.dump({"command": cmd, "seconds": seconds, "seed": seed, "chain": list(chain)}, f)
    return seconds


def link_run(src, dst):
    """Links every file of the run folder src into dst (relative links, so that the
    output folder can move)."""
    os.makedirs(dst, exist_ok=True)
    for f in os.listdir(src):
        link = os.path.join(dst, f)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.path.relpath(os.path.join(src, f), dst), link)


def data_dir(out, dataset, observation):
    return os.path.join(out, "data", "%s_%s" % (dataset, observation))


def run_prefix(out, mode):
    return os.path.join(out, "runs", mode, "k")


def chain_prefix(out, k, seed_index):
    return os.path.join(out, "chains", "len%d_seed%d" % (k, seed_index), "k")


def run_all(korvane, simulator, out, size, seed, jobs, log=print):
    """Every simulation, then every korvane run, `jobs` at a time."""
    sets = plan.datasets(size)
    needed = sorted({(m.dataset, m.observation) for m in plan.MODES})
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as ex:
        futs = [ex.submit(simulate, simulator, sets[d], o, seed, data_dir(out, d, o)) for d, o in needed]
        for f in futs:
            f.result()
    log("simulated %d data sets" % len(needed))

    lock = threading.Lock()
    pending = []

    def submit(fn, *a):
        with lock:
            pending.append(ex.submit(fn, *a))

    def mode_job(m, omega_file=None):
        args = [omega_file if a == "OMEGA" else a for a in plan.OBSERVATIONS[m.observation][1] + m.options]
        s = korvane_run(korvane, data_dir(out, m.dataset, m.observation), args, size.chain, seed,
                        run_prefix(out, m.name))
        log("%-12s %7.1f s" % (m.name, s))
        return s

    def chain_job(k, seed_index, chain):
        prefix = chain_prefix(out, k, seed_index)
        main = run_prefix(out, "counts")
        if seed_index == 0 and tuple(chain) == tuple(size.chain):
            # The same run as the basic mode: link its tables instead of running it again.
            link_run(os.path.dirname(main), os.path.dirname(prefix))
            return 0.0
        s = korvane_run(korvane, data_dir(out, "capelin", "counts"), plan.OBSERVATIONS["counts"][1], chain,
                        seed + seed_index, prefix)
        log("chain %d seed %d %7.1f s" % (k, seed_index + 1, s))
        return s

    # The basic capelin run first: the MCMC covariate modes take its Omega.
    needs_omega = [m for m in plan.MODES if "OMEGA" in m.options]
    others = [m for m in plan.MODES if "OMEGA" not in m.options and m.name != "counts"]
    # Longest runs first, so that the last ones to finish are short.
    order = {"indseq": 0, "pool1000": 1, "pool100": 1}
    others.sort(key=lambda m: (order.get(m.observation, 2), -sets[m.dataset].npop))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as ex:
        basic = ex.submit(mode_job, next(m for m in plan.MODES if m.name == "counts"))

        def after_basic(f):
            if f.exception() is None:
                omega = run_prefix(out, "counts") + "_mat_omega.out"
                for m in needs_omega:
                    submit(mode_job, m, omega)

        basic.add_done_callback(after_basic)
        for m in others:
            submit(mode_job, m)
        for k, chain in enumerate(size.chain_lengths):
            for si in (0, 1):
                submit(chain_job, k, si, chain)
        basic.result()
        done = 0
        while True:
            with lock:
                todo = pending[done:]
            if not todo:
                break
            for f in todo:
                f.result()
            done += len(todo)
