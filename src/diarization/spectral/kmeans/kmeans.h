#pragma once
// The last step of spectral clustering: unit-length rows of the spectral
// embedding, grouped by k-means with k-means++ seeding. Deterministic for a
// given generator state; the caller seeds a fresh generator per call.

#include "common_rng/chacha_rng.h"
#include "diarization/spectral/eigen/eigen.h"

#include <cstddef>
#include <vector>

namespace scribolant::diarization {

// Every row with Euclidean norm above 1e-10 divided by that norm; other rows
// copied unchanged. The input is not modified.
DoubleMatrix normalize_rows(const DoubleMatrix& embedding);

struct KMeansResult {
    std::vector<std::size_t> labels;  // one per row, in 0..k-1
    DoubleMatrix centroids;           // k x d
};

// k-means (at most 50 iterations) over the rows of the embedding. Some
// clusters may end up empty. n = 0 or k = 0 gives nothing, k >= n gives every
// row its own cluster; neither draws from the generator.
KMeansResult kmeans(const DoubleMatrix& embedding, std::size_t k, rng::ChaChaRng& generator);

} // namespace scribolant::diarization
