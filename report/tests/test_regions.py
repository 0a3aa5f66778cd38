"""Tails of XtXst and the local-score regions: by hand, by simulation, end to end."""

import numpy as np
import pytest
import scipy.stats

from conftest import golden, run_report, write_merged
from korvane_report import regions, stats, tables, windows

NAN = float("nan")

# (scores x, threshold, expected h, expected (start, peak) pairs), worked out by hand.
LINDLEY_CASES = [
    ([-1, 2, 1, -0.5, 3, -10, 0.5, -2, 4], 1.5,
     [0, 2, 3, 2.5, 5.5, 0, 0.5, 0, 4], [(1, 4), (8, 8)]),
    # An excursion from the first marker (no zero before it), one below the threshold.
    ([2, -1, 3, -9, 1, -0.5], 3.5, [2, 1, 4, 0, 1, 0.5], [(0, 2)]),
    # Two peaks in one excursion: one region, to the higher peak.
    ([3, -1, -1, 4, -20], 2.0, [3, 2, 1, 5, 0], [(0, 3)]),
    ([-1, -2], 0.0, [0, 0], []),
]


@pytest.mark.parametrize("x, thr, h, expected", LINDLEY_CASES)
def test_lindley_process_and_excursions_by_hand(x, thr, h, expected):
    got = regions.lindley(np.array(x, dtype=float))
    np.testing.assert_allclose(got, h)
    start, peak = regions.excursions(got, thr)
    assert list(zip(start.tolist(), peak.tolist())) == expected


def binomial_ok(hits, trials, level=0.05, sds=4.0):
    return abs(hits / trials - level) <= sds * np.sqrt(level * (1 - level) / trials)


@pytest.mark.parametrize("xi", [1, 2, 3, 4])
@pytest.mark.parametrize("n", [300, 3000])
def test_uniform_threshold_has_its_level_on_uniform_p_values(xi, n):
    rng = np.random.default_rng(10 * xi + n)
    reps = 3000
    best = np.concatenate([regions.lindley(regions.scores(rng.random((reps // 5, n)), xi))
                           .max(axis=1) for _ in range(5)])
    thr = regions.uniform_threshold(n, xi)
    hits = np.count_nonzero(best > thr)
    # With a threshold of 0 any positive score is a region: level P(some p < 10^-xi) < 5%.
    level = 0.05 if thr > 0 else 1 - (1 - 10.0 ** -xi) ** n
    assert level < 0.05 or thr > 0
    assert binomial_ok(hits, reps, level), hits / reps


@pytest.mark.parametrize("method, nchrom, n", [("auto", 1000, 400), ("permutation", 300, 150)])
def test_regions_on_about_five_percent_of_null_chromosomes(method, nchrom, n):
    rng = np.random.default_rng(5)
    p = rng.random(nchrom * n)
    chrom = np.repeat(["c%d" % k for k in range(nchrom)], n)
    pos = np.tile(np.arange(1, n + 1) * 100, nchrom)
    res = regions.local_score(p, chrom, pos, np.full(len(p), "."), xi=2, method=method)
    hit = {r[0] for r in res.rows}
    assert binomial_ok(len(hit), nchrom), len(hit) / nchrom
    methods = [m for _, m in res.thresholds.values()]
    # auto: the Kolmogorov-Smirnov test sends about 1% of the sequences to permutations.
    expected = "uniform" if method == "auto" else "permutation"
    assert methods.count(expected) >= 0.97 * nchrom


@pytest.mark.parametrize("inflate", [False, True])
def test_a_planted_block_of_small_p_values_is_found(inflate):
    rng = np.random.default_rng(3)
    n = 5000
    p = rng.random(2 * n)
    if inflate:          # not uniform: the threshold comes from permutations
        p = p ** 1.3
    p[7000:7025] = 10 ** -rng.uniform(2.5, 4, 25)
    chrom = np.repeat(["chrA", "chrB"], n)
    pos = np.r_[np.arange(n), np.arange(n)] * 50 + 7
    ids = np.array(["m%d" % i for i in range(2 * n)])
    res = regions.local_score(p, chrom, pos, ids)
    best = max(res.rows, key=lambda r: r[7])
    assert best[0] == "chrB" and 2000 * 50 <= best[1] <= 2001 * 50 + 7
    assert 2023 * 50 <= best[2] <= 2024 * 50 + 7 and best[3] >= 24
    assert best[4] == int(best[5][1:]) + 1 and best[6] == best[2]
    assert res.thresholds["chrB"][1] == ("permutation" if inflate else "uniform")
    assert set(range(7001, 7024)) <= set(res.in_region.tolist())


def test_markers_are_taken_in_position_order_within_a_chromosome():
    p = np.array([1e-5, 0.9, 1e-5, 0.8, 1e-5, 0.7])
    pos = np.array([10, 20, 30, 40, 50, 60])
    ordered = regions.local_score(p, np.full(6, "c"), pos, np.full(6, "."), method="uniform")
    shuffled = regions.local_score(p, np.full(6, "c"), np.array([10, 50, 20, 60, 30, 40]),
                                   np.full(6, "."), method="uniform")
    # Scores 3 at p = 1e-5 and about -2 at the others: one region over the five
    # markers in file order, over the three small p-values once sorted by position.
    assert ordered.rows[0][1:4] == [10, 50, 5]
    assert shuffled.rows[0][1:4] == [10, 30, 3]


# (XtXst, populations, expected tail); one-sided p in the marker's tail is half the two-sided.
TAIL_CASES = [(30.0, 5, "high"), (0.5, 5, "low"), (scipy.stats.chi2.median(4) + 1e-6, 4, "high"),
              (float("nan"), 5, "")]


@pytest.mark.parametrize("x, npop, tail", TAIL_CASES)
def test_tails_of_xtxst(x, npop, tail):
    t, hi, lo = stats.xtxst_tails(np.array([x]), npop)
    assert t[0] == tail
    if tail:
        assert hi[0] + lo[0] == pytest.approx(1.0)
        two = 10 ** -stats.xtxst_log10p(np.array([x]), npop)[0]
        assert min(hi[0], lo[0]) == pytest.approx(two / 2)


def test_tail_columns_of_the_top_table_agree_with_korvanes_two_sided_value(tmp_path):
    r = run_report(golden("default"), "--out", tmp_path)
    assert r.returncode == 0, r.stderr
    lines = (tmp_path / "top_XtXst.tsv").read_text().splitlines()
    header = lines[0].split("\t")
    assert header[-3:] == ["tail", "pval_tail", "qvalue_tail"]
    for ln in lines[1:]:
        row = dict(zip(header, ln.split("\t")))
        assert float(row["pval_tail"]) == pytest.approx(float(row["pval"]) / 2, rel=1e-6)
        assert row["tail"] == ("high" if float(row["XtXst"]) > scipy.stats.chi2.median(5)
                               else "low")
    page = (tmp_path / "report.html").read_text()
    assert "Manhattan plot of the lower tail of XtXst" in page
    assert (tmp_path / "regions_XtXst.tsv").read_text().startswith("chrom\tstart\tend\t")


def test_regions_of_a_merged_run_use_its_positions(tmp_path):
    """A workflow merged folder of 3 chromosomes with a block of 30 strongly
    differentiated markers on the second: one region there, drawn on the page."""
    rng = np.random.default_rng(11)
    npop, per = 6, 1500
    nsnp = 3 * per
    xtxst = rng.chisquare(npop, nsnp)
    xtxst[per + 700: per + 730] = scipy.stats.chi2.isf(10 ** -rng.uniform(3, 5, 30), npop)
    log10p = stats.xtxst_log10p(xtxst, npop)
    chrom = np.repeat(["1", "2", "3"], per)
    pos = np.tile(np.arange(1, per + 1) * 1000, 3)
    merged = tmp_path / "wf" / "merged"
    merged.mkdir(parents=True)
    write_merged(merged / "summary_pi_xtx.tsv.gz",
                 ["chrom", "pos", "id"] + tables.LAYOUTS["summary_pi_xtx"][0].split(),
                 [[chrom[i], pos[i], "rs%d" % i, i + 1, 0.5, 0.1, xtxst[i], 1.0, xtxst[i],
                   "%.8f" % log10p[i]] for i in range(nsnp)])
    (tmp_path / "wf" / "omega").mkdir()
    np.savetxt(tmp_path / "wf" / "omega" / "mat_omega.out", np.eye(npop) * 0.1, fmt="%.6f")
    gff = tmp_path / "genes.gff3"
    gff.write_text("##gff-version 3\n2\tt\tgene\t710000\t712000\t.\t+\t.\tID=g;Name=SEL1\n"
                   "2\tt\tgene\t900000\t990000\t.\t+\t.\tID=h;Name=FAR\n")
    out = tmp_path / "out"
    r = run_report(merged, "--out", out, "--xi", "2", "--gff", gff)
    assert r.returncode == 0, r.stderr
    lines = (out / "regions_XtXst.tsv").read_text().splitlines()
    rows = [dict(zip(lines[0].split("\t"), ln.split("\t"))) for ln in lines[1:]]
    strong = [r for r in rows if float(r["score"]) > 20]
    assert len(strong) == 1 and strong[0]["chrom"] == "2"
    assert 695_000 <= int(strong[0]["start"]) <= 701_000 <= 730_000 <= int(strong[0]["end"])
    assert strong[0]["gene"] == "SEL1" and strong[0]["gene_distance"] == "0"
    assert len(rows) <= 2       # the null chromosomes rarely add one
    page = (out / "report.html").read_text()
    assert "markers of the local-score regions" in page and "<td>SEL1</td>" in page
    lines = (out / "top_XtXst.tsv").read_text().splitlines()
    top = [dict(zip(lines[0].split("\t"), ln.split("\t"))) for ln in lines[1:]]
    for row in top:
        pos = int(row["pos"])
        if row["chrom"] != "2":
            assert row["gene"] == "." and row["gene_distance"] == "NA"
        elif 710_000 <= pos <= 712_000:
            assert row["gene"] == "SEL1" and row["gene_distance"] == "0"
        else:
            near = ("SEL1", max(710_000 - pos, pos - 712_000)) if pos < 811_000 else \
                ("FAR", max(900_000 - pos, pos - 990_000, 0))
            assert (row["gene"], int(row["gene_distance"])) == near


def test_range_max_agrees_with_a_direct_max():
    rng = np.random.default_rng(2)
    v = rng.normal(size=300)
    lo = rng.integers(0, 300, 500)
    hi = np.minimum(lo + rng.integers(0, 120, 500), 300)
    expected = [v[a:b].max() if b > a else np.nan for a, b in zip(lo, hi)]
    np.testing.assert_array_equal(windows.range_max(v, lo, hi), expected)


# (size, step, by markers, expected rows) on chromosome a (positions 5, 15, 30) and b (1, 100)
# with p = 0.1, 0.01, 0.5 | 1e-4, 0.2 and q-values passing at markers 2 and 4.
WINDOW_CASES = [
    (20, 10, False, [["a", 1, 20, 2, 1.5, 2.0, 1], ["a", 11, 30, 2, (2 + 0.30103) / 2, 2.0, 1],
                     ["b", 1, 20, 1, 4.0, 4.0, 1]] +
     [["b", s, s + 19, 0, NAN, NAN, 0] for s in range(11, 80, 10)] +
     [["b", 81, 100, 1, 0.69897, 0.69897, 0]]),
    (2, 1, True, [["a", 5, 15, 2, 1.5, 2.0, 1], ["a", 15, 30, 2, (2 + 0.30103) / 2, 2.0, 1],
                  ["b", 1, 100, 2, (4 + 0.69897) / 2, 4.0, 1]]),
    (2, 2, True, [["a", 5, 15, 2, 1.5, 2.0, 1], ["a", 30, 30, 1, 0.30103, 0.30103, 0],
                  ["b", 1, 100, 2, (4 + 0.69897) / 2, 4.0, 1]]),
]


@pytest.mark.parametrize("size, step, by_markers, expected", WINDOW_CASES)
def test_windows_by_hand(size, step, by_markers, expected):
    p = np.array([0.1, 0.01, 0.5, 1e-4, 0.2])
    q = np.array([0.5, 0.04, 0.9, 0.01, 0.6])
    got = windows.windows(p, q, np.array(["a", "a", "a", "b", "b"]), np.array([5, 15, 30, 1, 100]),
                          0.05, size, step, by_markers)
    assert [r[:4] + [r[6]] for r in got] == [r[:4] + [r[6]] for r in expected]
    np.testing.assert_allclose([r[4:6] for r in got], [r[4:6] for r in expected], atol=1e-5)


def test_window_options_end_to_end(tmp_path):
    r = run_report(golden("is_contrast"), "--out", tmp_path / "bp", "--window", "1000")
    assert r.returncode == 1 and "--window needs the positions of the markers" in r.stderr
    assert not (tmp_path / "bp" / "report.html").exists()
    r = run_report(golden("is_contrast"), "--out", tmp_path / "m", "--window-markers", "5")
    assert r.returncode == 0, r.stderr
    for name in ("XtXst", "C2_contrast1", "C2_contrast2"):
        lines = (tmp_path / "m" / ("windows_%s.tsv" % name)).read_text().splitlines()
        assert lines[0].split("\t") == windows.HEADER
        assert [ln.split("\t")[1:4] for ln in lines[1:]] == \
            [["1", "5", "5"], ["6", "10", "5"], ["11", "15", "5"], ["16", "20", "5"]]
    assert "Windows of C2_contrast2" in (tmp_path / "m" / "report.html").read_text()
