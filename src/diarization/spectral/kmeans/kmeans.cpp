/*
 * Groups the rows of a matrix around k centroids. kmeans answers the trivial sizes itself;
 * otherwise it takes starting centroids from initial_centroids, then alternates between assigning
 * rows and averaging them until labels or centroids settle. normalize_rows is a separate step for
 * the caller, since kmeans does not scale its input. The random draws all come from the caller's
 * generator, so adding, dropping or moving one can change the labels for the same seed.
 */
#include "diarization/spectral/kmeans/kmeans.h"

#include <cmath>
#include <limits>

namespace scribolant::diarization {

namespace {

constexpr double zero_norm_limit = 1e-10;
constexpr int max_iterations = 50;
constexpr double shift_limit = 1e-6;
constexpr double largest_double = std::numeric_limits<double>::max();

// The root is left out because squared distances rank centroids the same way. The width of a sets
// the loop, so b needs at least as many columns.
double squared_distance(const DoubleMatrix& a, Eigen::Index row_a, const DoubleMatrix& b, Eigen::Index row_b)
{
    double sum = 0.0;
    for (Eigen::Index c = 0; c < a.cols(); ++c) {
        const double d = a(row_a, c) - b(row_b, c);
        sum += d * d;
    }
    return sum;
}

// n must be above 0; kmeans ensures it by returning early for an empty matrix.
Eigen::Index random_row(Eigen::Index n, rng::ChaChaRng& generator)
{
    return static_cast<Eigen::Index>(generator.uniform_below(static_cast<std::uint64_t>(n)));
}

// k-means++ with squared distances.
DoubleMatrix initial_centroids(const DoubleMatrix& x, Eigen::Index k, rng::ChaChaRng& generator)
{
    const Eigen::Index n = x.rows();
    DoubleMatrix centroids(k, x.cols());
    centroids.row(0) = x.row(random_row(n, generator));

    std::vector<double> nearest(static_cast<std::size_t>(n));
    for (Eigen::Index c = 1; c < k; ++c) {
        double total = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            double best = largest_double;
            for (Eigen::Index chosen = 0; chosen < c; ++chosen) {
                const double d = squared_distance(x, i, centroids, chosen);
                if (d < best || std::isnan(best))
                    best = d;
            }
            nearest[static_cast<std::size_t>(i)] = best;
            total += best;
        }

        Eigen::Index pick = 0;
        if (!(total > 0.0)) {
            // Every row sits on a chosen centroid; any row will do.
            pick = random_row(n, generator);
        } else {
            // Picks a row with probability proportional to its squared distance: the first row
            // whose running sum reaches the scaled draw wins. With distances 0, 1 and 3 the total
            // is 4, so a draw of 0.5 gives target 2, the sums run 0, 1, 4, and row 2 is taken.
            const double target = generator.next_f64() * total;
            double running = 0.0;
            for (Eigen::Index i = 0; i < n; ++i) {
                running += nearest[static_cast<std::size_t>(i)];
                if (running >= target) {
                    pick = i;
                    break;
                }
            }
        }
        centroids.row(c) = x.row(pick);
    }
    return centroids;
}

} // namespace

DoubleMatrix normalize_rows(const DoubleMatrix& embedding)
{
    DoubleMatrix out = embedding;
    for (Eigen::Index i = 0; i < out.rows(); ++i) {
        const double norm = out.row(i).norm();
        // Dividing a row by a norm near zero would only magnify rounding noise.
        if (norm > zero_norm_limit)
            out.row(i) /= norm;
    }
    return out;
}

KMeansResult kmeans(const DoubleMatrix& x, std::size_t k_clusters, rng::ChaChaRng& generator)
{
    KMeansResult result;
    const Eigen::Index n = x.rows();
    const auto k = static_cast<Eigen::Index>(k_clusters);
    if (n == 0 || k == 0) {
        result.centroids.resize(0, x.cols());
        return result;
    }
    if (k >= n) {
        result.labels.resize(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < result.labels.size(); ++i)
            result.labels[i] = i;
        // When k exceeds n there are n centroids here, not k.
        result.centroids = x;
        return result;
    }

    DoubleMatrix centroids = initial_centroids(x, k, generator);
    std::vector<std::size_t> labels(static_cast<std::size_t>(n), 0);

    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        bool changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            double best = largest_double;
            std::size_t best_cluster = 0;
            for (Eigen::Index c = 0; c < k; ++c) {
                const double d = squared_distance(x, i, centroids, c);
                if (d < best) {
                    best = d;
                    best_cluster = static_cast<std::size_t>(c);
                }
            }
            if (labels[static_cast<std::size_t>(i)] != best_cluster) {
                labels[static_cast<std::size_t>(i)] = best_cluster;
                changed = true;
            }
        }

        DoubleMatrix updated = DoubleMatrix::Zero(k, x.cols());
        std::vector<std::size_t> counts(static_cast<std::size_t>(k), 0);
        for (Eigen::Index i = 0; i < n; ++i) {
            const auto c = static_cast<Eigen::Index>(labels[static_cast<std::size_t>(i)]);
            updated.row(c) += x.row(i);
            ++counts[static_cast<std::size_t>(c)];
        }
        for (Eigen::Index c = 0; c < k; ++c) {
            const std::size_t count = counts[static_cast<std::size_t>(c)];
            // An empty cluster has no mean, and dividing by a count of 0 would give NaN, so it
            // restarts at a random row.
            if (count > 0)
                updated.row(c) /= static_cast<double>(count);
            else
                updated.row(c) = x.row(random_row(n, generator));
        }

        double shift = 0.0;
        for (Eigen::Index c = 0; c < k; ++c)
            shift = std::max(shift, std::sqrt(squared_distance(updated, c, centroids, c)));
        centroids = std::move(updated);

        // Labels start at 0, so a first pass that puts every row in cluster 0 counts as unchanged.
        // The test comes after the update, so each non-empty centroid is the mean of the rows that
        // carry its returned label.
        if (!changed || shift < shift_limit)
            break;
    }

    result.labels = std::move(labels);
    result.centroids = std::move(centroids);
    return result;
}

} // namespace scribolant::diarization
