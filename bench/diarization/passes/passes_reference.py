#!/usr/bin/python3
"""numpy reference for the diarization passes benchmark.

Reads n x dim float32 line embeddings and one label per line, and computes
the pairwise statistics our passes and report compute: unit centroids per
label, every line's cosine to every centroid (own distance and nearest other
centroid), every cluster's mean pairwise cosine over its members, and each
line's mean similarity to the up-to-five nearest lines of its neighbours'
speakers within 20 lines. Prints the elapsed seconds of that work only.
"""

import sys
import time

import numpy as np


def main():
    rows_path, labels_path, dim = sys.argv[1], sys.argv[2], int(sys.argv[3])
    x = np.fromfile(rows_path, dtype=np.float32).reshape(-1, dim)
    labels = np.loadtxt(labels_path, dtype=np.int64)
    start = time.perf_counter()
    k = int(labels.max()) + 1
    unit = x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-10)
    centroids = np.zeros((k, dim), dtype=np.float32)
    np.add.at(centroids, labels, x)
    centroids /= np.maximum(np.linalg.norm(centroids, axis=1, keepdims=True), 1e-10)
    to_centroids = 1.0 - unit @ centroids.T
    own = to_centroids[np.arange(len(x)), labels]
    others = to_centroids.copy()
    others[np.arange(len(x)), labels] = np.inf
    nearest = others.min(axis=1)
    intra = []
    for c in range(k):
        members = unit[labels == c]
        if len(members) > 1:
            sims = members @ members.T
            m = len(members)
            intra.append((sims.sum() - np.trace(sims)) / (m * (m - 1)))
    n = len(x)
    local = np.zeros(n, dtype=np.float32)
    for i in range(1, n - 1):
        lo, hi = max(0, i - 20), min(n, i + 21)
        window = np.arange(lo, hi)
        same = window[(labels[window] == labels[i - 1]) & (window != i)][:5]
        if len(same):
            local[i] = float((unit[same] @ unit[i]).mean())
    elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f}", flush=True)


main()
