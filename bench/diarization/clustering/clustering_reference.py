#!/usr/bin/python3
"""numpy/scipy/scikit-learn reference for the speaker clustering benchmark.

Reads n x dim float32 embeddings and does the work of our clustering in the
usual vectorised Python way: the cosine-similarity matrix clipped at 0, a
stratified 500-row subsample above 600 rows (scikit-learn k-means strata),
the NME sweep over the p grid (p-neighbour affinity, Laplacian, all
eigenvalues with scipy), the p selection, the k lowest eigenpairs of the
chosen graph (on an 800-row subsample above 1000 rows, the other rows going
to the nearest centroid), k-means on the unit rows, and one round of cluster
spreads and the silhouette. Prints the elapsed seconds of that work only.
"""

import sys
import time

import numpy as np
import scipy.linalg
from sklearn.cluster import KMeans
from sklearn.metrics import silhouette_score


def stratified(x, target, rng):
    n = len(x)
    if target >= n:
        return np.arange(n)
    strata = KMeans(n_clusters=20, n_init=1, max_iter=5, random_state=42).fit_predict(x)
    chosen = []
    for c in range(20):
        members = np.flatnonzero(strata == c)
        rng.shuffle(members)
        chosen.extend(members[: max(5, int(round(len(members) * target / n)))])
    chosen = np.unique(chosen)[:target]
    if len(chosen) < target:
        rest = np.setdiff1d(np.arange(n), chosen)
        chosen = np.sort(np.concatenate([chosen, rng.choice(rest, target - len(chosen), replace=False)]))
    return chosen


def laplacian(s, p):
    masked = s.copy()
    np.fill_diagonal(masked, -np.inf)
    keep = np.argpartition(-masked, p - 1, axis=1)[:, :p]
    a = np.zeros_like(s)
    rows = np.arange(len(s))[:, None]
    a[rows, keep] = s[rows, keep]
    w = (a + a.T) / np.float32(2)
    return (np.diag(w.sum(axis=1)) - w).astype(np.float64)


def nme(s, p, max_speakers):
    lam = scipy.linalg.eigvalsh(laplacian(s, p))
    if np.sum(np.abs(lam) < 1e-6) >= 2:
        return None
    gaps = np.maximum(np.diff(lam), 0.0)[: min(len(s) - 1, max_speakers)]
    best = len(gaps) - 1 - int(np.argmax(gaps[::-1]))
    g = gaps[best] / (lam[-1] + 1e-10)
    return (p, min(best + 1, max_speakers), p / g if g > 1e-10 else np.finfo(float).max)


def main():
    path, n, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    x = np.fromfile(path, dtype=np.float32).reshape(n, dim)
    rng = np.random.default_rng(42)
    start = time.perf_counter()

    unit = x / np.linalg.norm(x, axis=1, keepdims=True)
    s = unit @ unit.T
    np.fill_diagonal(s, 1.0)
    s_plus = np.maximum(s, 0.0).astype(np.float32)

    sweep = s_plus
    if n > 600:
        idx = stratified(x, 500, rng)
        sweep = s_plus[np.ix_(idx, idx)]
    m = len(sweep)
    p_min = max(m // 20, 2)
    p_max = min(max(m // 4, p_min), m - 1, 100)
    step = max((p_max - p_min) // 20, 1)
    results = [r for r in (nme(sweep, p, 20) for p in range(p_min, p_max + 1, step)) if r]
    r_min = min(r[2] for r in results)
    p, k, _ = max((r for r in results if r[2] <= r_min * 1.05), key=lambda r: (r[1], -r[2]))

    if n > 1000:
        idx = stratified(x, 800, rng)
        _, vec = scipy.linalg.eigh(laplacian(s_plus[np.ix_(idx, idx)], p), subset_by_index=[0, k - 1])
    else:
        idx = np.arange(n)
        _, vec = scipy.linalg.eigh(laplacian(s_plus, p), subset_by_index=[0, k - 1])
    vec /= np.maximum(np.linalg.norm(vec, axis=1, keepdims=True), 1e-10)
    sub_labels = KMeans(n_clusters=k, n_init=1, random_state=42).fit_predict(vec)
    centroids = np.stack([unit[idx][sub_labels == c].mean(axis=0) for c in range(k)])
    centroids /= np.linalg.norm(centroids, axis=1, keepdims=True)
    labels = np.argmax(unit @ centroids.T, axis=1)
    labels[idx] = sub_labels

    distance = np.clip(1.0 - s, 0.0, None)
    spreads = [distance[np.ix_(labels == c, labels == c)].mean() for c in range(k)]
    sil = silhouette_score(np.clip(1.0 - s, 0.0, None), labels, metric="precomputed")
    elapsed = time.perf_counter() - start
    assert len(spreads) == k and np.isfinite(sil)
    print(f"{elapsed:.6f}")


if __name__ == "__main__":
    main()
