#!/usr/bin/python3
"""numpy/scipy reference for the spectral benchmark.

Reads n x dim float32 embeddings, builds the same graph as the C++ code
(cosine similarity clipped at 0, p-neighbour affinity, symmetrised,
unnormalised Laplacian) and takes the k smallest eigenpairs with
scipy.linalg.eigh. Prints the elapsed seconds of that work only.
"""

import sys
import time

import numpy as np
import scipy.linalg


def main():
    path, n, dim, p, k = sys.argv[1], *map(int, sys.argv[2:6])
    x = np.fromfile(path, dtype=np.float32).reshape(n, dim)
    start = time.perf_counter()
    norms = np.sqrt(np.sum(x * x, axis=1))
    s = (x @ x.T) / np.outer(norms, norms)
    np.fill_diagonal(s, 1.0)
    s = np.maximum(s, 0.0).astype(np.float32)
    masked = s.copy()
    np.fill_diagonal(masked, -np.inf)
    keep = np.argpartition(-masked, p - 1, axis=1)[:, :p]
    a = np.zeros_like(s)
    rows = np.arange(n)[:, None]
    a[rows, keep] = s[rows, keep]
    w = (a + a.T) / np.float32(2)
    lap = np.diag(w.sum(axis=1)) - w
    values, vectors = scipy.linalg.eigh(lap.astype(np.float64), subset_by_index=[0, k - 1])
    elapsed = time.perf_counter() - start
    assert vectors.shape == (n, k) and np.all(np.isfinite(values))
    print(f"{elapsed:.6f}")


if __name__ == "__main__":
    main()
