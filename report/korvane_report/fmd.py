"""Distance between two covariance matrices of the same populations."""

import numpy as np
import scipy.linalg


def fmd(a, b):
    """FMD distance between two symmetric positive definite matrices a and b.

    sqrt(sum_k ln(lambda_k)^2) over the generalised eigenvalues lambda_k of
    (a, b), i.e. the eigenvalues of b^-1 a. It is 0 for equal matrices, symmetric
    in a and b, invariant under a common congruence (a -> M a M', b -> M b M') and
    so under the ordering of the populations. Raises ValueError when a matrix is
    not square, the shapes differ, or either is not positive definite.
    """
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    if a.ndim != 2 or a.shape[0] != a.shape[1]:
        raise ValueError("first matrix is not square: shape %s" % (a.shape,))
    if a.shape != b.shape:
        raise ValueError("matrices of different sizes: %s and %s" % (a.shape, b.shape))
    if not (np.all(np.isfinite(a)) and np.all(np.isfinite(b))):
        raise ValueError("matrix with a value that is not a finite number")
    # Mean Omega is printed with 6 decimals, so symmetrise what rounding broke.
    a = 0.5 * (a + a.T)
    b = 0.5 * (b + b.T)
    try:
        lam = scipy.linalg.eigh(a, b, eigvals_only=True)
    except np.linalg.LinAlgError as err:
        raise ValueError("second matrix is not positive definite (%s)" % err) from None
    if np.any(lam <= 0.0):
        raise ValueError("first matrix is not positive definite")
    return float(np.sqrt(np.sum(np.log(lam) ** 2)))
