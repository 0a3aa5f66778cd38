"""The FMD distance between two covariance matrices."""

import numpy as np
import pytest

from korvane_report.fmd import fmd


def random_spd(rng, n):
    a = rng.normal(size=(n, n))
    return a @ a.T + n * np.eye(n)


def direct_fmd(a, b):
    # Eigenvalues of inv(b) a, computed without the symmetric solver.
    lam = np.linalg.eigvals(np.linalg.solve(b, a)).real
    return np.sqrt(np.sum(np.log(lam) ** 2))


def test_fmd_of_diagonal_matrices_by_hand():
    assert fmd(np.diag([1.0, 4.0]), np.eye(2)) == pytest.approx(np.log(4.0))
    assert fmd(np.diag([2.0, 0.5, 1.0]), np.eye(3)) == pytest.approx(np.sqrt(2) * np.log(2.0))


@pytest.mark.parametrize("n", [2, 5, 20])
def test_fmd_matches_direct_computation_and_its_invariances(n):
    rng = np.random.default_rng(n)
    a, b = random_spd(rng, n), random_spd(rng, n)
    d = fmd(a, b)
    assert d == pytest.approx(direct_fmd(a, b), rel=1e-9)
    assert fmd(b, a) == pytest.approx(d, rel=1e-9)
    assert fmd(a, a) == pytest.approx(0.0, abs=1e-7)
    # A common change of basis, and a reordering of the populations, leave it as it is.
    m = rng.normal(size=(n, n)) + n * np.eye(n)
    assert fmd(m @ a @ m.T, m @ b @ m.T) == pytest.approx(d, rel=1e-7)
    perm = rng.permutation(n)
    assert fmd(a[np.ix_(perm, perm)], b[np.ix_(perm, perm)]) == pytest.approx(d, rel=1e-9)
    # Scaling one matrix by s adds |ln s| per dimension in quadrature to a zero distance.
    assert fmd(3.0 * a, a) == pytest.approx(np.sqrt(n) * np.log(3.0), rel=1e-9)


@pytest.mark.parametrize("a, b, words", [
    (np.eye(2), np.eye(3), "different sizes"),
    (np.ones((2, 3)), np.ones((2, 3)), "not square"),
    (np.eye(2), np.array([[1.0, 2.0], [2.0, 1.0]]), "positive definite"),
    (np.array([[1.0, 2.0], [2.0, 1.0]]), np.eye(2), "positive definite"),
    (np.array([[1.0, np.nan], [np.nan, 1.0]]), np.eye(2), "finite"),
])
def test_fmd_refuses_matrices_it_cannot_compare(a, b, words):
    with pytest.raises(ValueError, match=words):
        fmd(a, b)
