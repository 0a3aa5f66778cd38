"""q-values, Bayesian FDR, inflation factor, QQ band and Manhattan coordinates."""

import numpy as np
import pytest
import scipy.stats

from conftest import golden
from korvane_report import stats, tables

NAN = float("nan")

# (p-values, pi0 given or None (estimated at lambda 0.5), expected q, expected pi0),
# each worked out by hand from q(p_(i)) = min_{j>=i} pi0 m p_(j) / j.
QVALUE_CASES = [
    # pi0 = #{p > 0.5} / (10 * 0.5) = 2 / 5; q_(i) = 4 p_(i) / i, already increasing.
    ([0.001, 0.01, 0.02, 0.04, 0.3, 0.6, 0.9, 0.45, 0.05, 0.2], None,
     [0.004, 0.02, 0.08 / 3, 0.04, 0.3 * 4 / 7, 0.6 * 4 / 9, 0.36, 0.225, 0.04, 0.8 / 6], 0.4),
    # The running minimum from the right: 3 p / i = 0.03, 0.0165, 0.012 -> all 0.012.
    ([0.01, 0.011, 0.012], 1.0, [0.012, 0.012, 0.012], 1.0),
    # Capped at 1: 2 x 0.9 / 2 = 0.9 and 2 x 0.5 / 1 = 1.0 -> min(1.0, 0.9).
    ([0.9, 0.5], 1.0, [0.9, 0.9], 1.0),
    # NaN takes no part: m = 2 counts the finite p-values only.
    ([0.02, NAN, 0.04], 1.0, [0.04, NAN, 0.04], 1.0),
    # Ties share a q-value; pi0 = 1 / (4 x 0.5); q_(i) = 2 p_(i) / i = 0.06, 0.03, 1/3, 0.4.
    ([0.03, 0.03, 0.5, 0.8], None, [0.03, 0.03, 1 / 3, 0.4], 0.5),
    # pi0 estimate is at most 1 even when most p-values exceed lambda.
    ([0.6, 0.7, 0.8, 0.9], None, [0.9, 0.9, 0.9, 0.9], 1.0),
]


@pytest.mark.parametrize("p, pi0, expected, expected_pi0", QVALUE_CASES)
def test_qvalues_by_hand(p, pi0, expected, expected_pi0):
    q, got_pi0 = stats.qvalues(np.array(p), pi0=pi0)
    assert got_pi0 == pytest.approx(expected_pi0)
    np.testing.assert_allclose(q, expected, rtol=1e-12, equal_nan=True)


def test_qvalues_control_the_fdr_on_a_planted_mixture():
    rng = np.random.default_rng(7)
    null = rng.uniform(size=9000)
    alt = scipy.stats.norm.sf(rng.normal(4.0, 1.0, size=1000))
    p = np.r_[null, alt]
    q, pi0 = stats.qvalues(p)
    assert 0.85 < pi0 < 0.97          # truth 0.9
    called = q <= 0.05
    false_share = np.count_nonzero(called[:9000]) / max(1, np.count_nonzero(called))
    assert false_share < 0.08
    assert np.count_nonzero(called[9000:]) > 700


def test_qvalues_refuse_p_outside_unit_interval():
    with pytest.raises(ValueError):
        stats.qvalues(np.array([0.1, 1.2]))


# (PIP, expected Bayesian FDR per marker) by hand: order by PIP, running mean of 1 - PIP.
BFDR_CASES = [
    ([0.9, 0.5, 1.0, 0.2], [0.05, 0.2, 0.0, 0.35]),
    # A tie is called together: both 0.8 get mean(0, 0.2, 0.2).
    ([0.8, 0.8, 1.0], [0.4 / 3, 0.4 / 3, 0.0]),
    ([NAN, 0.6], [NAN, 0.4]),
]


@pytest.mark.parametrize("pip, expected", BFDR_CASES)
def test_bayesian_fdr_by_hand(pip, expected):
    np.testing.assert_allclose(stats.bayesian_fdr(np.array(pip)), expected, equal_nan=True)


def test_bfdr_at_threshold():
    pip = np.array([0.99, 0.95, 0.6, 0.4, 0.1])
    assert stats.bfdr_at(pip, 0.5) == (3, pytest.approx((0.01 + 0.05 + 0.4) / 3))
    n, fdr = stats.bfdr_at(pip, 0.999)
    assert n == 0 and np.isnan(fdr)


@pytest.mark.parametrize("scale", [1.0, 1.3])
def test_genomic_inflation_recovers_the_scale_of_chi_square_statistics(scale):
    rng = np.random.default_rng(3)
    chi = scale * rng.chisquare(1, size=200000)
    p = scipy.stats.chi2.sf(chi, 1)
    assert stats.genomic_inflation(p) == pytest.approx(scale, rel=0.02)


def test_qq_band_holds_uniform_p_values_and_thinning_keeps_the_tail():
    rng = np.random.default_rng(11)
    p = rng.uniform(size=300000)
    e, o, lo, hi = stats.qq_points(p, max_points=4000)
    assert len(e) <= 4000
    assert o[0] == pytest.approx(-np.log10(p.min()))     # the smallest p is kept
    assert np.all(np.diff(e) <= 0) and np.all(lo <= e) and np.all(e <= hi)
    inside = np.mean((o >= lo) & (o <= hi))
    assert inside > 0.9


def test_xtxst_log10p_matches_korvanes_column():
    # korvane's own log10(1/pval) of XtXst, with 5 populations.
    t = tables.read_table(golden("default") + "summary_pi_xtx.out")
    np.testing.assert_allclose(stats.xtxst_log10p(t["XtXst"], 5), t["log10(1/pval)"],
                               atol=2e-8)


def test_genome_positions_put_chromosomes_side_by_side_in_file_order():
    chrom = np.array(["chr2", "chr2", "chr10", "chr10", "chrX"])
    pos = np.array([100, 500, 50, 300, 10])
    x, idx, ticks, labels = stats.genome_positions(chrom, pos)
    assert labels == ["chr2", "chr10", "chrX"]
    assert list(idx) == [0, 0, 1, 1, 2]
    gap = 0.01 * (500 + 300 + 10)           # few chromosomes: 1% of the genome each
    np.testing.assert_allclose(x, [100, 500, 500 + gap + 50, 500 + gap + 300,
                                   800 + 2 * gap + 10])
    assert np.all(np.diff(x) > 0)
    np.testing.assert_allclose(ticks, [250, 500 + gap + 150, 800 + 2 * gap + 5])


@pytest.mark.parametrize("nchrom", [1, 40, 10000])
def test_the_genome_axis_stays_proportional_for_many_scaffolds(nchrom):
    rng = np.random.default_rng(nchrom)
    lengths = rng.integers(1000, 100000, nchrom)
    chrom = np.repeat(np.arange(nchrom).astype(str), 2)
    pos = np.column_stack([np.ones(nchrom, dtype=int), lengths]).ravel()
    x, idx, ticks, labels = stats.genome_positions(chrom, pos)
    assert len(labels) == nchrom and np.all(np.diff(x) >= 0)
    # The gaps take at most 5% of the axis, whatever the number of sequences.
    assert lengths.sum() <= x.max() <= 1.0501 * lengths.sum()


@pytest.mark.parametrize("nchrom", [1, 22, 10000])
def test_chromosome_labels_that_fit_do_not_overlap(nchrom):
    from korvane_report import plots
    rng = np.random.default_rng(1)
    spans = rng.integers(1000, 100000, nchrom).astype(float)
    offsets = np.r_[0, np.cumsum(spans)[:-1]]
    labels = ["scaffold_%d" % k for k in range(nchrom)]
    keep, rotation = plots.tick_labels(offsets + spans / 2, labels, spans,
                                       (0.0, spans.sum()), 700.0)
    assert 1 <= len(keep) <= nchrom
    centres = np.sort((offsets + spans / 2)[keep]) * 700.0 / spans.sum()
    room = plots.LINE_HEIGHT if rotation else len(labels[-1]) * plots.CHAR_WIDTH
    assert np.all(np.diff(centres) >= room - 1e-9)
    if nchrom >= 22:
        assert rotation == 90 and spans.argmax() in keep and len(keep) >= 30 * (nchrom > 22)


def test_q_threshold_is_the_weakest_called_value():
    values = np.array([5.0, 1.0, 3.0, 0.5])
    q = np.array([0.001, 0.5, 0.04, 0.9])
    assert stats.q_threshold(values, q, 0.05) == 3.0
    assert stats.q_threshold(values, q, 0.0001) is None
