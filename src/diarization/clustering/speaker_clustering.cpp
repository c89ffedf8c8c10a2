#include "diarization/clustering/speaker_clustering.h"

#include "diarization/clustering/detail/pass_support.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/clustering/refinement_passes.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace scribolant::diarization {

namespace {

using detail::Labels;
using detail::log;
using detail::steady_line_s;

constexpr std::size_t smallest_nme_input = 10;
constexpr float two_row_threshold = 0.5f;
constexpr std::size_t sweep_subsample_above = 600;
constexpr std::size_t sweep_subsample_size = 500;
constexpr std::size_t eigen_subsample_above = 1000;
constexpr std::size_t eigen_subsample_size = 800;
constexpr std::size_t largest_p = 100;
constexpr std::uint64_t kmeans_seed = 42;
constexpr float subsample_silhouette_floor = -0.1f;
constexpr std::size_t smallest_min_cluster_size = 6;
constexpr std::size_t pre_clusters = 20;
constexpr float mono_p10_threshold = 0.55f;
// Centred rows whose best split into 2 to 4 groups of at least two lines
// scores a silhouette above this hold several voices, however alike a common
// channel makes the raw rows. One voice's lines, even drifting in pitch and
// pace from line to line, stay well below it.
constexpr float mono_group_silhouette = 0.5f;
constexpr std::size_t smallest_mono_group = 2;
constexpr std::size_t mono_most_groups = 4;
constexpr std::size_t fallback_kmeans_iterations = 20;
// The silhouette search tries no more groups than a third of the lines: a
// group below three lines is folded by the small-cluster merges anyway, and
// a silhouette over many near-singleton groups rewards splitting for its own
// sake (each singleton scores 1).
constexpr std::size_t fallback_lines_per_group = 3;
constexpr double not_connected_ratio = std::numeric_limits<double>::max();
// A group of fewer lines may be a stray line or two; it gets no say in where
// the centre of the voices lies.
constexpr std::size_t smallest_balanced_group = 3;
// Clustering again around the centre of the voices found settles within a
// round or two; a third is the most taken.
constexpr std::size_t most_recentring_rounds = 3;
// One voice spread evenly from line to line puts a quarter of its lines in
// the middle half of the way between the centres of two parts of it, about a
// fifth when the parts are found from the lines themselves, and far fewer
// when the clustering cut the voice where it is thinnest (lines at two
// pitches, a few between); two voices put next to none there (at most one
// line in thirty, even two alike voices of a long meeting). A quarter of
// that quarter is one voice.
constexpr float one_voice_middle_share = 0.0625f;

void store(ProgressCell progress, std::uint32_t value)
{
    if (progress != nullptr)
        progress->store(value);
}

struct PGrid {
    std::size_t p_min = 0;
    std::size_t p_max = 0;
    std::size_t step = 1;
    std::vector<std::size_t> values;
};

PGrid p_grid(std::size_t m)
{
    PGrid grid;
    grid.p_min = std::max<std::size_t>(m / 20, 2);
    grid.p_max = std::min({std::max(m / 4, grid.p_min), m - 1, largest_p});
    grid.step = std::max<std::size_t>((grid.p_max - grid.p_min) / 20, 1);
    for (std::size_t p = grid.p_min; p <= grid.p_max; p += grid.step)
        grid.values.push_back(p);
    return grid;
}

void log_eigenvalues(const std::vector<double>& values)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        log("[NME-SC] eigenvalue[{}] = {:.6f}", i, values[i]);
}

bool complete(const BottomKEigen& eigen, std::size_t k)
{
    return eigen.eigenvalues.size() >= k && static_cast<std::size_t>(eigen.eigenvectors.cols()) >= k;
}

// The p sweep: one evaluation (or none, for a disconnected graph) per grid
// value, gathered in grid order whatever the scheduling.
std::vector<std::optional<NmeEvaluation>> sweep(const FloatMatrix& matrix, const PGrid& grid,
                                                std::size_t max_speakers)
{
    const auto m = static_cast<std::size_t>(matrix.rows());
    const std::size_t max_gap_count = std::min(m - 1, max_speakers);
    std::vector<std::optional<NmeEvaluation>> evaluations(grid.values.size());
    tbb::parallel_for(std::size_t{0}, grid.values.size(), [&](std::size_t i) {
        evaluations[i] = nme_evaluate_p(matrix, grid.values[i], max_gap_count, max_speakers);
    });
    return evaluations;
}

std::string sizes_text(const std::vector<std::size_t>& sizes)
{
    return fmt::format("[{}]", fmt::join(sizes, ", "));
}

// The count the user gave is the number of people present: more speakers
// than that is plainly wrong, whatever the clustering found.
Labels at_most_present(std::span<const Embedding> rows, Labels labels, std::optional<std::size_t> expected_speakers)
{
    if (!expected_speakers || *expected_speakers == 0 || detail::distinct_labels(labels) <= *expected_speakers)
        return labels;
    return merge_closest_clusters(rows, std::move(labels), *expected_speakers);
}

// cluster_speakers without the count's ceiling.
Labels cluster_speakers_uncapped(std::vector<Embedding> rows, std::size_t max_speakers, ProgressCell progress,
                                 ClusteringDiagnostics* diagnostics, std::optional<std::size_t> expected_speakers);

// The lines long enough to count speakers by (a line without a duration
// counts).
std::vector<std::size_t> steady_lines(std::size_t n, std::span<const double> durations)
{
    std::vector<std::size_t> steady;
    for (std::size_t i = 0; i < n; ++i)
        if (i >= durations.size() || durations[i] >= steady_line_s)
            steady.push_back(i);
    return steady;
}

// Clusters the lines long enough to count speakers by, the shorter ones then
// joining the nearest speaker; all lines when too few are long. `rows` are
// the centred rows clustered, `raw` the same lines before centring. The
// count's ceiling merges the groups most alike in the raw rows: centred on a
// mean that one voice dominates, the quieter voices all point away from it
// alike and look the most alike there, while two groups of one voice (say
// lines at two pitches) point apart; the raw rows show neither.
Labels cluster_steady_lines(std::span<const Embedding> raw, std::span<const Embedding> rows,
                            std::span<const double> durations, std::size_t max_speakers, ProgressCell progress,
                            ClusteringDiagnostics* diagnostics, std::optional<std::size_t> expected_speakers)
{
    const std::vector<std::size_t> steady = steady_lines(rows.size(), durations);
    if (steady.size() == rows.size() || steady.size() < smallest_nme_input) {
        Labels labels = cluster_speakers_uncapped(std::vector<Embedding>(rows.begin(), rows.end()), max_speakers,
                                                  progress, diagnostics, expected_speakers);
        return at_most_present(raw, std::move(labels), expected_speakers);
    }
    log("[Clustering] Clustering the {} lines of {:.1f} s or more; the {} shorter ones join the nearest speaker",
        steady.size(), steady_line_s, rows.size() - steady.size());
    const std::vector<Embedding> steady_rows = detail::rows_at(rows, steady);
    Labels steady_labels =
        cluster_speakers_uncapped(steady_rows, max_speakers, progress, diagnostics, expected_speakers);
    steady_labels = at_most_present(detail::rows_at(raw, steady), std::move(steady_labels), expected_speakers);
    return detail::extend_to_all_rows(rows, steady, steady_rows, steady_labels, detail::label_count(steady_labels));
}

// Groups that are parts of one voice merged, judged on the raw rows of the
// lines long enough to count speakers by (all lines when fewer than two are),
// as a short line's unsteady embedding may lie anywhere. A group of short
// lines only is left as it is.
Labels join_one_voice(std::span<const Embedding> raw, std::span<const double> durations, Labels labels)
{
    std::vector<std::size_t> steady = steady_lines(raw.size(), durations);
    if (steady.size() < 2) {
        steady.resize(raw.size());
        std::iota(steady.begin(), steady.end(), std::size_t{0});
    }
    Labels steady_labels;
    for (std::size_t i : steady)
        steady_labels.push_back(labels[i]);
    const Labels joined = join_one_voice_clusters(detail::rows_at(raw, steady), steady_labels, one_voice_middle_share);
    // Each old group's new group, by any of its steady lines.
    const std::size_t k = detail::label_count(labels);
    std::vector<std::optional<std::size_t>> into(k);
    for (std::size_t j = 0; j < steady.size(); ++j)
        into[steady_labels[j]] = joined[j];
    std::size_t next = detail::label_count(joined);
    for (std::size_t& label : labels) {
        if (!into[label])
            into[label] = next++;
        label = *into[label];
    }
    compact_labels(labels);
    return labels;
}

// Whether two labellings put the same lines together, whatever the ids.
bool same_groups(std::span<const std::size_t> a, std::span<const std::size_t> b)
{
    Labels x(a.begin(), a.end());
    Labels y(b.begin(), b.end());
    compact_labels(x);
    compact_labels(y);
    return x == y;
}

} // namespace

CentredRows centre_rows(std::span<const Embedding> rows)
{
    CentredRows out;
    if (rows.empty())
        return out;
    const std::size_t dim = rows[0].size();
    out.mean.assign(dim, 0.0f);
    for (std::size_t d = 0; d < dim; ++d) {
        float sum = 0.0f;
        for (const Embedding& row : rows)
            sum += d < row.size() ? row[d] : 0.0f;
        out.mean[d] = sum / static_cast<float>(rows.size());
    }
    out.rows = centre_rows_on(rows, out.mean);
    return out;
}

std::vector<Embedding> centre_rows_on(std::span<const Embedding> rows, std::span<const float> centre)
{
    std::vector<Embedding> out;
    out.reserve(rows.size());
    for (const Embedding& row : rows) {
        Embedding c = row;
        float squared = 0.0f;
        for (std::size_t d = 0; d < c.size() && d < centre.size(); ++d) {
            c[d] -= centre[d];
            squared += c[d] * c[d];
        }
        if (squared > 0.0f)
            for (float& v : c)
                v /= std::sqrt(squared);
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::vector<float>> balanced_centre(std::span<const Embedding> rows, std::span<const std::size_t> labels)
{
    if (rows.empty() || rows.size() != labels.size() || !detail::uniform_dimension(rows))
        return std::nullopt;
    const std::size_t dim = rows[0].size();
    const std::size_t k = detail::label_count(labels);
    std::vector<std::vector<double>> sums(k, std::vector<double>(dim, 0.0));
    const std::vector<std::size_t> counts = detail::member_counts(labels, k);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t d = 0; d < dim; ++d)
            sums[labels[i]][d] += rows[i][d];
    std::vector<double> centre(dim, 0.0);
    std::size_t groups = 0;
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] < smallest_balanced_group)
            continue;
        ++groups;
        for (std::size_t d = 0; d < dim; ++d)
            centre[d] += sums[c][d] / static_cast<double>(counts[c]);
    }
    if (groups < 2)
        return std::nullopt;
    std::vector<float> out(dim);
    for (std::size_t d = 0; d < dim; ++d)
        out[d] = static_cast<float>(centre[d] / static_cast<double>(groups));
    return out;
}

bool mono_check(std::span<const Embedding> rows, std::optional<std::size_t> expected_speakers)
{
    const std::size_t n = rows.size();
    if (n < 2)
        return true;
    // A count of 1 is one speaker. A larger count is the most speakers there
    // are, not a promise: the lines of one voice stay one speaker, or the
    // clustering would have to invent a voice the recording does not hold.
    if (expected_speakers && *expected_speakers == 1) {
        log("[Mono-check] n={}, expected_speakers=1 → mono", n);
        return true;
    }
    std::vector<float> values;
    values.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            values.push_back(cosine_similarity(rows[i], rows[j]));
    std::stable_sort(values.begin(), values.end(), [](float a, float b) { return total_order_less(a, b); });

    const std::size_t pairs = values.size();
    float sum = 0.0f;
    for (float v : values)
        sum += v;
    const float min = values.front();
    const float p10 = values[pairs / 10];
    const float mean = sum / static_cast<float>(pairs);
    log("[Mono-check] n={}, pairs={}, min={:.3f}, p10={:.3f}, mean={:.3f}", n, pairs, min, p10, mean);
    if (!(p10 > mono_p10_threshold))
        return false;
    // Half a matrix of pair values, not needed beside the matrix below.
    std::vector<float>().swap(values);

    // A channel the speaker model never met moves every line the same way and
    // lifts every raw similarity; it does not move the lines apart. Around
    // their own mean, the lines of several voices still fall into clear
    // groups, while one voice's lines scatter, at most along a drift of
    // pitch or pace, which no split into groups fits as well.
    if (n < 2 * smallest_mono_group || !detail::uniform_dimension(rows))
        return true;
    const std::vector<Embedding> centred = centre_rows(rows).rows;
    const FloatMatrix similarity = similarity_matrix(centred, n);
    std::optional<std::pair<std::size_t, float>> best;  // (groups, silhouette)
    for (std::size_t k = 2; k <= mono_most_groups && k * smallest_mono_group <= n; ++k) {
        const Labels labels = embedding_kmeans(centred, k, fallback_kmeans_iterations);
        const std::vector<std::size_t> sizes = detail::member_counts(labels, k);
        const bool too_small = std::any_of(sizes.begin(), sizes.end(),
                                           [](std::size_t s) { return s > 0 && s < smallest_mono_group; });
        if (too_small || detail::distinct_labels(labels) < 2)
            continue;
        const float silhouette = silhouette_score(similarity, labels, n);
        if (!best || silhouette > best->second)
            best = std::make_pair(k, silhouette);
    }
    if (!best) {
        log("[Mono-check] centred: no split into groups of {} or more lines", smallest_mono_group);
        return true;
    }
    log("[Mono-check] centred: best split into {} groups, silhouette={:.3f}", best->first, best->second);
    return !(best->second > mono_group_silhouette);
}

Result<std::vector<std::size_t>, std::string> nme_sc_cluster(std::span<const Embedding> embeddings,
                                                             std::size_t max_speakers, ProgressCell progress,
                                                             ClusteringDiagnostics* diagnostics,
                                                             std::optional<std::size_t> expected_speakers)
{
    const std::size_t n = embeddings.size();
    if (n == 0)
        return Labels{};
    if (n == 1)
        return Labels{0};
    if (n == 2) {
        if (cosine_similarity(embeddings[0], embeddings[1]) > two_row_threshold)
            return Labels{0, 0};
        return Labels{0, 1};
    }
    if (n < smallest_nme_input) {
        log("[NME-SC] n={} < 10 → falling back to silhouette", n);
        return Err_text(fmt::format("Too few segments for NME-SC ({}, need >= 10)", n));
    }

    log("[NME-SC] Computing similarity matrix ({}x{})...", n, n);
    const FloatMatrix similarity = similarity_matrix(embeddings, n);
    store(progress, 78);
    log("[NME-SC] Running NME auto-tuning...");

    // The sweep runs on the similarities clipped at zero; the spectral steps
    // after it clip the neighbours they keep instead (the same affinities),
    // so that no clipped copy of the whole matrix is held beside it.
    FloatMatrix sweep_matrix;
    if (n > sweep_subsample_above) {
        const std::vector<std::size_t> indices = stratified_subsample(embeddings, sweep_subsample_size);
        sweep_matrix = detail::clipped_at_zero(submatrix(similarity, indices));
        const std::size_t m = indices.size();
        log("[NME-SC] Stratified subsample {}×{} → {}×{} for p-sweep", n, n, m, m);
        if (diagnostics != nullptr) {
            diagnostics->p_sweep_subsampled = true;
            diagnostics->p_sweep_subsample_size = m;
            if (diagnostics->stratified_pre_k == 0)
                diagnostics->stratified_pre_k = std::min(n, pre_clusters);
        }
    } else {
        sweep_matrix = detail::clipped_at_zero(similarity);
        if (diagnostics != nullptr)
            diagnostics->p_sweep_subsampled = false;
    }
    const auto m = static_cast<std::size_t>(sweep_matrix.rows());

    const PGrid grid = p_grid(m);
    log("[NME-SC] p range: {}..{} (step={}, ~{} iterations, matrix={}×{})", grid.p_min, grid.p_max, grid.step,
        (grid.p_max - grid.p_min) / grid.step + 1, m, m);
    const auto evaluations = sweep(sweep_matrix, grid, max_speakers);
    if (diagnostics != nullptr) {
        for (std::size_t i = 0; i < evaluations.size(); ++i) {
            const auto& e = evaluations[i];
            diagnostics->p_sweep_results.push_back(e ? PSweepResult{e->p, e->k, e->ratio, true}
                                                     : PSweepResult{grid.values[i], 0, not_connected_ratio, false});
        }
    }

    // Fewer than a few lines a speaker: the sweep is splitting lines, not
    // finding voices. The best p that finds no more speakers than the lines
    // allow stands instead, when there is one.
    std::optional<NmeEvaluation> chosen = detail::select_evaluation(evaluations);
    if (auto plausible = detail::select_plausible_evaluation(evaluations, m); plausible && chosen->p != plausible->p) {
        log("[NME-SC] k={} leaves fewer than 4 lines a speaker for n={}: p={} with k={} instead", chosen->k, m,
            plausible->p, plausible->k);
        chosen = plausible;
    }
    std::size_t p = chosen ? chosen->p : grid.p_min;
    std::size_t k = chosen ? chosen->k : 0;
    if (chosen) {
        log("[NME-SC] p={}: ratio={:.2f}, k={} (selected)", p, chosen->ratio, k);
    } else {
        // No p joins the lines into one graph: they fall into groups with no
        // similarity between them. At the widest p, where a group too small
        // for its neighbours is joined to another only by weak edges, the
        // eigengaps (the groups' zero eigenvalues among them) give the count,
        // rather than no count at all. A flat spectrum still gives none.
        const std::size_t widest_p = grid.values.back();
        const std::optional<NmeEvaluation> by_groups =
            nme_evaluate_p(sweep_matrix, widest_p, std::min(m - 1, max_speakers), max_speakers,
                           Connectivity::Ignored);
        if (by_groups && by_groups->k >= 2 && by_groups->ratio != not_connected_ratio) {
            p = by_groups->p;
            k = by_groups->k;
            log("[NME-SC] No p gives a connected graph: separate groups at p={}: ratio={:.2f}, k={} (selected)", p,
                by_groups->ratio, k);
        }
    }
    sweep_matrix = FloatMatrix();
    if (diagnostics != nullptr) {
        diagnostics->selected_p = p;
        diagnostics->selected_k = k;
    }
    if (k > m / 10)
        log("[NME-SC] WARNING: k={} unusually high for n={}, possible over-segmentation", k, m);
    store(progress, 84);
    log("[NME-SC] NME result: optimal p={}, k={} speakers", p, k);

    if (k == 0)
        return Err_text("NME estimated zero speakers");
    if (k == 1) {
        log("[NME-SC] Single speaker detected (k=1). Assigning all {} segments to speaker 0.", n);
        return Labels(n, 0);
    }

    Labels labels;
    const auto full_matrix_labels = [&](bool quiet, const char* error_prefix) -> Result<Labels, std::string> {
        if (!quiet)
            log("[NME-SC] Computing {} eigenvectors on full {}×{} matrix...", k, n, n);
        const BottomKEigen eigen = detail::laplacian_bottom_k(similarity, p, k);
        if (!complete(eigen, k))
            return Err_text(fmt::format("{} incomplete: got {} eigenvalues, need {}", error_prefix,
                                        eigen.eigenvalues.size(), k));
        if (!quiet)
            log_eigenvalues(eigen.eigenvalues);
        return detail::spectral_kmeans(eigen.eigenvectors, k, kmeans_seed);
    };

    if (n <= eigen_subsample_above) {
        labels = TRY(full_matrix_labels(false, "Eigendecomposition"));
    } else {
        log("[NME-SC] n={} > {}: using subsampled eigendecomp ({}→{})", n, eigen_subsample_above, n,
            eigen_subsample_size);
        if (diagnostics != nullptr) {
            diagnostics->final_eigendecomp_subsampled = true;
            diagnostics->final_eigendecomp_subsample_size = eigen_subsample_size;
            diagnostics->stratified_pre_k = std::min(n, pre_clusters);
        }
        const std::vector<std::size_t> indices = stratified_subsample(embeddings, eigen_subsample_size);
        const std::size_t s = indices.size();
        log("[NME-SC] Computing {} eigenvectors on {}×{} subsample...", k, s, s);
        const BottomKEigen eigen = detail::laplacian_bottom_k(submatrix(similarity, indices), p, k);
        if (!complete(eigen, k))
            return Err_text(fmt::format("Subsample eigendecomposition incomplete: got {} eigenvalues, need {}",
                                        eigen.eigenvalues.size(), k));
        log_eigenvalues(eigen.eigenvalues);
        const Labels subsample_labels = detail::spectral_kmeans(eigen.eigenvectors, k, kmeans_seed);
        const std::vector<Embedding> subsample_rows = detail::rows_at(embeddings, indices);
        const float silhouette = embedding_silhouette(subsample_rows, subsample_labels);
        log("[NME-SC] Subsample silhouette score: {:.3f} (k={})", silhouette, k);
        if (silhouette < subsample_silhouette_floor) {
            log("[NME-SC] WARNING: Subsample silhouette ({:.3f}) too low, falling back to full eigendecomp",
                silhouette);
            labels = TRY(full_matrix_labels(true, "Full eigendecomposition"));
        } else {
            labels = detail::extend_to_all_rows(embeddings, indices, subsample_rows, subsample_labels, k);
            log("[NME-SC] Assigned {} subsample + {} out-of-sample points", s, n - s);
        }
    }

    store(progress, 87);
    const std::size_t initial_k = detail::label_count(labels);
    log("[Diarization] Initial clustering: k={}, n_segments={}, distribution={}", initial_k, n,
        sizes_text(detail::member_counts(labels, initial_k)));

    const std::size_t min_cluster_size = std::max(
        smallest_min_cluster_size, n / detail::saturating_mul(3, std::max<std::size_t>(max_speakers, 1)));
    log("[NME-SC] Adaptive min_cluster_size: {} (n={}, max_speakers={})", min_cluster_size, n, max_speakers);
    if (diagnostics != nullptr)
        diagnostics->adaptive_min_cluster_size = min_cluster_size;

    labels = validate_splits(embeddings, std::move(labels),
                             SplitValidationInput{similarity, similarity, k, p, max_speakers, min_cluster_size},
                             diagnostics);
    store(progress, 89);

    if (expected_speakers) {
        const std::size_t e = *expected_speakers;
        const std::size_t c = detail::label_count(labels);
        if (e > c && e <= max_speakers) {
            log("[NME-SC] DIAR-7: expected_speakers={}, current_k={} → attempting targeted splits", e, c);
            labels = targeted_split(embeddings, similarity, std::move(labels), c, e, max_speakers, diagnostics);
        } else {
            log("[NME-SC] DIAR-7: expected_speakers={}, current_k={} → no targeted splits needed", e, c);
            if (diagnostics != nullptr)
                diagnostics->min_k_applied = e;
        }
    }

    const std::optional<std::size_t> min_k =
        diagnostics != nullptr ? diagnostics->min_k_applied : std::optional<std::size_t>{};
    labels = small_cluster_merges(std::move(labels), similarity, diagnostics, min_k);
    compact_labels(labels);

    const std::size_t final_k = detail::label_count(labels);
    const std::vector<std::size_t> sizes = detail::member_counts(labels, final_k);
    for (std::size_t i = 0; i < final_k; ++i)
        log("[NME-SC] Spreker {}: {} segments", i + 1, sizes[i]);
    if (diagnostics != nullptr)
        diagnostics->final_k = final_k;
    return labels;
}

std::vector<std::size_t> cluster_speakers(std::vector<Embedding> rows, std::size_t max_speakers,
                                          ProgressCell progress, ClusteringDiagnostics* diagnostics,
                                          std::optional<std::size_t> expected_speakers)
{
    Labels labels = cluster_speakers_uncapped(rows, max_speakers, progress, diagnostics, expected_speakers);
    return at_most_present(rows, std::move(labels), expected_speakers);
}

namespace {

Labels cluster_speakers_uncapped(std::vector<Embedding> rows, std::size_t max_speakers, ProgressCell progress,
                                 ClusteringDiagnostics* diagnostics, std::optional<std::size_t> expected_speakers)
{
    const std::size_t n = rows.size();
    log("[Clustering] Starting NME-SC spectral clustering (n={}, max_speakers={}, expected_speakers={})", n,
        max_speakers, expected_speakers ? fmt::format("Some({})", *expected_speakers) : std::string("None"));
    if (diagnostics != nullptr)
        diagnostics->expected_speakers = expected_speakers;

    auto nme = nme_sc_cluster(rows, max_speakers, progress, diagnostics, expected_speakers);
    if (nme)
        return std::move(nme).value();
    log("[Clustering] NME-SC failed: {}. Falling back to silhouette-based k-means.", nme.error());

    const FloatMatrix similarity = similarity_matrix(rows, n);
    // The count the user gave is the least number of groups tried, and the
    // merges stop there, as after the sweep.
    const std::size_t allowed = std::min(n, max_speakers);
    const std::optional<std::size_t> min_k =
        expected_speakers && *expected_speakers >= 2 && *expected_speakers <= allowed ? expected_speakers
                                                                                       : std::nullopt;
    const std::size_t k_min = min_k ? *min_k : 2;
    const std::size_t k_max =
        std::max(std::min(allowed, std::max<std::size_t>(2, n / fallback_lines_per_group)), min_k.value_or(0));
    log("[Clustering] Testing k={} to k={} for {} segments", k_min, k_max, n);

    std::size_t best_k = k_min;
    float best_score = std::numeric_limits<float>::lowest();
    Labels best_labels(n, 0);
    for (std::size_t k = k_min; k <= k_max; ++k) {
        Labels labels = embedding_kmeans(rows, k, fallback_kmeans_iterations);
        const float score = silhouette_score(similarity, labels, n);
        log("[Clustering] k={}: silhouette score = {:.4f}", k, score);
        if (score > best_score) {
            best_k = k;
            best_score = score;
            best_labels = std::move(labels);
        }
    }
    if (best_score < 0.0f && !min_k) {
        log("[Clustering] Best silhouette score {:.4f} is negative — all k>=2 splits are poor. Using k=1.",
            best_score);
        best_k = 1;
        best_labels.assign(n, 0);
    }
    log("[Clustering] Best k={} with silhouette score {:.4f}", best_k, best_score);
    if (min_k && diagnostics != nullptr)
        diagnostics->min_k_applied = min_k;

    Labels labels = small_cluster_merges(std::move(best_labels), similarity, nullptr, min_k);
    compact_labels(labels);
    const std::size_t k = detail::label_count(labels);
    const std::vector<std::size_t> sizes = detail::member_counts(labels, k);
    for (std::size_t c = 0; c < k; ++c)
        log("[Clustering]   Spreker {}: {} segments", c + 1, sizes[c]);
    return labels;
}

} // namespace

SpeakerLines cluster_lines(std::span<const Embedding> raw, CentredRows centred, std::span<const double> durations,
                           std::size_t max_speakers, ProgressCell progress, ClusteringDiagnostics* diagnostics,
                           std::optional<std::size_t> expected_speakers)
{
    SpeakerLines out{std::move(centred.mean), std::move(centred.rows), {}};
    out.labels =
        cluster_steady_lines(raw, out.rows, durations, max_speakers, progress, diagnostics, expected_speakers);
    for (std::size_t round = 0; round < most_recentring_rounds; ++round) {
        std::optional<std::vector<float>> centre = balanced_centre(raw, out.labels);
        if (!centre)
            break;
        std::vector<Embedding> rows = centre_rows_on(raw, *centre);
        log("[Centering] Centred again on the mean of {} speakers' centroids, each weighing the same",
            detail::distinct_labels(out.labels));
        ClusteringDiagnostics record;
        Labels labels = cluster_steady_lines(raw, rows, durations, max_speakers, nullptr,
                                             diagnostics != nullptr ? &record : nullptr, expected_speakers);
        const bool settled = same_groups(labels, out.labels);
        out = SpeakerLines{std::move(*centre), std::move(rows), std::move(labels)};
        if (diagnostics != nullptr)
            *diagnostics = std::move(record);
        if (settled)
            break;
    }
    // However the rounds ended, groups that are parts of one voice (a voice
    // whose pitch and pace vary from line to line, split where centring left
    // it only that spread) become one, and the rows are centred on the
    // voices that remain.
    Labels joined = join_one_voice(raw, durations, out.labels);
    if (same_groups(joined, out.labels))
        return out;
    out.labels = std::move(joined);
    if (std::optional<std::vector<float>> centre = balanced_centre(raw, out.labels)) {
        out.rows = centre_rows_on(raw, *centre);
        out.mean = std::move(*centre);
    }
    if (diagnostics != nullptr)
        diagnostics->final_k = detail::label_count(out.labels);
    return out;
}

} // namespace scribolant::diarization
