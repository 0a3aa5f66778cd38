"""The validation's scoring on cases with a known answer, and the whole script on a
tiny simulated case (seconds; the real validation is validation/run.sh)."""

import os
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
VALIDATION = os.path.dirname(HERE)
REPO = os.path.dirname(VALIDATION)
sys.path.insert(0, VALIDATION)
sys.path.insert(0, os.path.join(REPO, "report"))

from kvval import analyse, metrics, plan  # noqa: E402


def test_auc_and_curves():
    pos = np.array([True, True, False, False, False])
    assert metrics.auc(np.array([5.0, 4, 3, 2, 1]), pos) == 1.0
    assert metrics.auc(np.array([1.0, 2, 3, 4, 5]), pos) == 0.0
    assert metrics.auc(np.ones(5), pos) == 0.5
    # One planted marker below one neutral marker: 5 of 6 pairs in order.
    assert metrics.auc(np.array([5.0, 2.5, 3, 2, 1]), pos) == pytest.approx(5 / 6)
    (fpr, tpr), (rec, prec) = metrics.roc_pr(np.array([5.0, 2.5, 3, 2, 1]), pos)
    assert list(tpr) == [0, 0.5, 0.5, 1, 1, 1] and list(fpr) == [0, 0, 1 / 3, 1 / 3, 2 / 3, 1]
    assert list(prec[:3]) == [1, 0.5, 2 / 3] and rec[-1] == 1


def test_calls_power_and_observed_fdr():
    # 10 planted markers with tiny p-values, 990 uniform ones: q <= 0.05 calls the 10
    # planted markers and a neutral marker with p = 1e-6; FDR 1/11.
    rng = np.random.default_rng(1)
    p = np.r_[np.full(10, 1e-9), 1e-6, rng.uniform(0.01, 1, 989)]
    pos = np.r_[np.ones(10, bool), np.zeros(990, bool)]
    power, fdr, n = metrics.calls_at(p, 0.05, pos)
    assert (power, n) == (1.0, 11) and fdr == pytest.approx(1 / 11)
    # No call: FDR 0 by convention.
    assert metrics.calls_at(np.ones(5), 0.05, pos[:5]) == (0.0, 0.0, 0)


def test_fst_and_empirical_pvalues():
    n = np.full((3, 4), 40)
    y = np.array([[20, 20, 20, 20], [40, 40, 0, 0], [30, 10, 30, 10]])
    f = metrics.hudson_fst(y, n)
    assert f[0] < 0.01 and f[1] == pytest.approx(1.0 - 0.0 / (4 / 6)) and 0 < f[2] < 1
    # Among neutral markers the empirical p-values are uniform on the grid of ranks.
    score = np.arange(100.0)
    neutral = np.ones(100, bool)
    pv = metrics.empirical_pvalues(score, neutral)
    assert pv.max() == 1.0 and pv.min() == pytest.approx(1 / 100)
    assert np.allclose(np.sort(pv), np.arange(1, 101) / 100)


def _program(env, rel):
    path = os.environ.get(env) or os.path.join(REPO, "build", rel)
    if not os.access(path, os.X_OK):
        if os.environ.get("CI") == "true":
            pytest.fail("%s not built under CI" % path)
        pytest.skip("%s is not built" % path)
    return path


def test_tiny_validation_writes_its_table_and_page(tmp_path):
    env = dict(os.environ, KORVANE=_program("KORVANE", "korvane"),
               KORVANE_SIMULATE=_program("KORVANE_SIMULATE", "tools/korvane_simulate"),
               PYTHONPATH=os.pathsep.join([VALIDATION, os.path.join(REPO, "report")]))
    out = tmp_path / "out"
    # The output folder relative to the working folder, as validation/run.sh gives it.
    r = subprocess.run([sys.executable, "-m", "kvval", "--tiny", "--jobs", "4", "--out", "out",
                        "--figures", str(tmp_path / "fig")], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = (out / "summary.tsv").read_text().splitlines()
    assert lines[0].split("\t") == analyse.COLUMNS
    rows = [dict(zip(analyse.COLUMNS, ln.split("\t"))) for ln in lines[1:]]
    want = [(m.name, s) for m in plan.MODES for s in m.statistics + (("Fst",) if m.baseline else ())]
    assert [(r["mode"], r["statistic"]) for r in rows] == want
    for r in rows:
        assert int(r["markers"]) == plan.TINY.nsnp - (2 * plan.TINY.nplanted) and int(r["planted"]) == plan.TINY.nplanted
        assert 0 <= float(r["auc"]) <= 1 and 0 <= float(r["power_at_q05"]) <= 1
        assert r["null_ks_pvalue"] == "NA" or 0 <= float(r["null_ks_pvalue"]) <= 1
    # Planted outliers stand out even in the tiny case (16 populations, 10 of 300).
    assert float(next(r for r in rows if r["mode"] == "counts_J16" and r["statistic"] == "XtXst")["auc"]) > 0.8
    # The chain study: a row per chain length (the basic run's own tables reused for seed 1).
    assert len((out / "chains.tsv").read_text().splitlines()) == 1 + len(plan.TINY.chain_lengths)
    page = (out / "validation.html").read_text()
    assert page.count("data:image/png;base64,") == 6
    assert sorted(os.listdir(tmp_path / "fig")) == sorted(n + ".png" for n, _ in
                                                         __import__("kvval.page").page.FIGURES)
