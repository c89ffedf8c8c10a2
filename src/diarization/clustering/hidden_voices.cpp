#include "diarization/clustering/detail/pass_support.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/clustering/refinement_passes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scribolant::diarization {

namespace {

using detail::Labels;
using detail::log;
using detail::steady_line_s;

// Two voices: the group's centroid this unlike the rest of its cluster's, and
// no line of the group as like any line of the rest as one voice's lines
// are. A voice whose lines drift in pitch and pace splits into groups just as
// far apart on average, but always with some pair across them much alike.
constexpr float voice_centroid_similarity = 0.35f;
constexpr float voice_line_similarity = 0.5f;
constexpr std::size_t smallest_voice_group = 2;
// A lone line is a voice of its own only when it is as unlike its cluster as
// unrelated voices are; when the count says a speaker is missing, the line
// most unlike its cluster is taken below this.
constexpr float lone_voice_similarity = 0.1f;
constexpr float missing_voice_similarity = 0.5f;
constexpr double lone_voice_s = 2.0;
// Average linkage over more lines than this costs too much; the lines least
// like their cluster's centroid are where another voice hides.
constexpr std::size_t most_linked_lines = 150;
constexpr std::size_t most_rounds = 64;

std::vector<float> unit_centroid(std::span<const Embedding> rows, std::span<const std::size_t> members)
{
    std::vector<double> sum(rows.empty() ? 0 : rows[members.front()].size(), 0.0);
    for (std::size_t i : members)
        for (std::size_t d = 0; d < sum.size() && d < rows[i].size(); ++d)
            sum[d] += rows[i][d];
    double norm = 0.0;
    for (double v : sum)
        norm += v * v;
    norm = std::sqrt(norm);
    std::vector<float> out(sum.size(), 0.0f);
    if (norm > 0.0)
        for (std::size_t d = 0; d < sum.size(); ++d)
            out[d] = static_cast<float>(sum[d] / norm);
    return out;
}

// Average-linkage agglomeration of the members down to two groups; returns
// the smaller group.
std::vector<std::size_t> smaller_of_two(std::span<const Embedding> rows, std::span<const std::size_t> members)
{
    const std::size_t n = members.size();
    std::vector<std::vector<double>> link(n, std::vector<double>(n, 0.0));
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            link[a][b] = link[b][a] = cosine_similarity(rows[members[a]], rows[members[b]]);
    std::vector<std::vector<std::size_t>> groups(n);
    for (std::size_t a = 0; a < n; ++a)
        groups[a] = {members[a]};
    std::vector<bool> alive(n, true);
    for (std::size_t left = n; left > 2; --left) {
        double best = -std::numeric_limits<double>::infinity();
        std::size_t ba = 0;
        std::size_t bb = 0;
        for (std::size_t a = 0; a < n; ++a) {
            if (!alive[a])
                continue;
            for (std::size_t b = a + 1; b < n; ++b) {
                if (alive[b] && link[a][b] > best) {
                    best = link[a][b];
                    ba = a;
                    bb = b;
                }
            }
        }
        const double wa = static_cast<double>(groups[ba].size());
        const double wb = static_cast<double>(groups[bb].size());
        for (std::size_t c = 0; c < n; ++c)
            if (alive[c] && c != ba && c != bb)
                link[ba][c] = link[c][ba] = (wa * link[ba][c] + wb * link[bb][c]) / (wa + wb);
        groups[ba].insert(groups[ba].end(), groups[bb].begin(), groups[bb].end());
        groups[bb].clear();
        alive[bb] = false;
    }
    std::vector<std::size_t> smaller;
    for (std::size_t a = 0; a < n; ++a)
        if (alive[a] && (smaller.empty() || groups[a].size() < smaller.size()))
            smaller = groups[a];
    std::sort(smaller.begin(), smaller.end());
    return smaller;
}

struct HiddenVoice {
    std::size_t cluster = 0;
    std::vector<std::size_t> lines;  // ascending
    float similarity = 1.0f;         // to the rest of the cluster
};

// The best-separated group of steady lines within one cluster, when it is
// another voice.
std::optional<HiddenVoice> voice_group(std::span<const Embedding> rows, std::size_t cluster,
                                       std::span<const std::size_t> steady)
{
    if (steady.size() < 2 * smallest_voice_group)
        return std::nullopt;
    std::vector<std::size_t> linked(steady.begin(), steady.end());
    if (linked.size() > most_linked_lines) {
        const std::vector<float> centre = unit_centroid(rows, steady);
        std::vector<std::pair<float, std::size_t>> by_likeness;  // (similarity to the centre, line)
        for (std::size_t i : steady)
            by_likeness.emplace_back(cosine_similarity(rows[i], centre), i);
        std::stable_sort(by_likeness.begin(), by_likeness.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        linked.clear();
        for (std::size_t j = 0; j < most_linked_lines; ++j)
            linked.push_back(by_likeness[j].second);
    }
    std::vector<std::size_t> group = smaller_of_two(rows, linked);
    if (group.size() < smallest_voice_group)
        return std::nullopt;
    std::vector<std::size_t> rest;
    std::set_difference(steady.begin(), steady.end(), group.begin(), group.end(), std::back_inserter(rest));
    if (rest.size() < smallest_voice_group)
        return std::nullopt;
    const float centroids = cosine_similarity(unit_centroid(rows, group), unit_centroid(rows, rest));
    float closest = -1.0f;
    for (std::size_t a : group)
        for (std::size_t b : rest)
            closest = std::max(closest, cosine_similarity(rows[a], rows[b]));
    log("[Hidden voices] Cluster {}: {} of {} steady lines apart, centroid similarity {:.3f}, closest pair {:.3f}",
        cluster, group.size(), steady.size(), centroids, closest);
    if (centroids >= voice_centroid_similarity || closest >= voice_line_similarity)
        return std::nullopt;
    return HiddenVoice{cluster, std::move(group), centroids};
}

// The steady line least like the rest of its cluster, when below `limit`.
std::optional<HiddenVoice> lone_voice(std::span<const Embedding> rows, std::span<const double> durations,
                                      const std::vector<std::vector<std::size_t>>& steady, float limit)
{
    std::optional<HiddenVoice> best;
    for (std::size_t c = 0; c < steady.size(); ++c) {
        if (steady[c].size() < 3)
            continue;
        const std::size_t dim = rows[steady[c].front()].size();
        std::vector<double> sum(dim, 0.0);
        for (std::size_t i : steady[c])
            for (std::size_t d = 0; d < dim; ++d)
                sum[d] += rows[i][d];
        for (std::size_t i : steady[c]) {
            if (durations[i] < lone_voice_s)
                continue;
            // The rest's centroid is the cluster's sum without this line.
            double dot = 0.0;
            double rest_norm = 0.0;
            double row_norm = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                const double rest = sum[d] - rows[i][d];
                dot += rest * rows[i][d];
                rest_norm += rest * rest;
                row_norm += static_cast<double>(rows[i][d]) * rows[i][d];
            }
            if (rest_norm <= 0.0 || row_norm <= 0.0)
                continue;
            const auto similarity = static_cast<float>(dot / std::sqrt(rest_norm * row_norm));
            if (similarity < limit && (!best || similarity < best->similarity))
                best = HiddenVoice{c, {i}, similarity};
        }
    }
    return best;
}

} // namespace

ClusterLabels split_hidden_voices(std::span<const Embedding> rows, std::span<const double> durations,
                                  ClusterLabels labels, std::optional<std::size_t> expected,
                                  std::size_t max_speakers)
{
    detail::require_same_count(rows.size(), labels.size(), "split_hidden_voices");
    detail::require_same_count(durations.size(), labels.size(), "split_hidden_voices");
    if (!detail::uniform_dimension(rows))
        return labels;
    compact_labels(labels);
    // Lines the clustering found to be one voice stay one speaker: with no
    // second voice, their rows are centred on that voice's own mean, where
    // any part of it points away from the rest and would pass for a voice
    // of its own, with a count or without.
    if (detail::label_count(labels) < 2) {
        log("[Hidden voices] One voice: none looked for");
        return labels;
    }
    std::vector<std::vector<std::size_t>> looked_at;
    std::vector<std::optional<HiddenVoice>> groups;
    // Each round splits a voice off or moves a group to the voice it is;
    // the cap only guards against lines handed back and forth.
    for (std::size_t round = 0; round < most_rounds; ++round) {
        const std::size_t k = detail::label_count(labels);
        if (k >= max_speakers || (expected && k >= *expected))
            break;
        std::vector<std::vector<std::size_t>> steady(k);
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (durations[i] >= steady_line_s)
                steady[labels[i]].push_back(i);
        // A cluster whose lines did not change keeps its last answer.
        looked_at.resize(k);
        groups.resize(k);
        std::optional<HiddenVoice> found;
        for (std::size_t c = 0; c < k; ++c) {
            if (looked_at[c] != steady[c]) {
                looked_at[c] = steady[c];
                groups[c] = voice_group(rows, c, steady[c]);
            }
            if (groups[c] && (!found || groups[c]->similarity < found->similarity))
                found = groups[c];
        }
        if (!found)
            found = lone_voice(rows, durations, steady, expected ? missing_voice_similarity : lone_voice_similarity);
        if (!found)
            break;
        const std::vector<float> new_centre = unit_centroid(rows, found->lines);

        // Lines of a voice found elsewhere, put in the wrong cluster: they
        // join that voice rather than make a second speaker of it.
        std::optional<std::pair<std::size_t, float>> known;
        for (std::size_t c = 0; c < k; ++c) {
            if (c == found->cluster || steady[c].empty())
                continue;
            const float similarity = cosine_similarity(new_centre, unit_centroid(rows, steady[c]));
            if (similarity >= voice_centroid_similarity && (!known || similarity > known->second))
                known = std::make_pair(c, similarity);
        }
        if (known) {
            log("[Hidden voices] Cluster {}: {} line(s) at similarity {:.3f} join speaker {} ({:.3f})",
                found->cluster, found->lines.size(), found->similarity, known->first, known->second);
            for (std::size_t i : found->lines)
                labels[i] = known->first;
            continue;
        }

        log("[Hidden voices] Cluster {}: {} line(s) at similarity {:.3f} become speaker {}", found->cluster,
            found->lines.size(), found->similarity, k);
        // The cluster's lines go to whichever of the two voices they are
        // nearer, the short ones too.
        std::vector<std::size_t> stay;
        for (std::size_t i : steady[found->cluster])
            if (!std::binary_search(found->lines.begin(), found->lines.end(), i))
                stay.push_back(i);
        const std::vector<float> stay_centre = unit_centroid(rows, stay);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] != found->cluster)
                continue;
            if (std::binary_search(found->lines.begin(), found->lines.end(), i))
                labels[i] = k;
            else if (durations[i] < steady_line_s &&
                     cosine_similarity(rows[i], new_centre) > cosine_similarity(rows[i], stay_centre))
                labels[i] = k;
        }
    }
    compact_labels(labels);
    return labels;
}

} // namespace scribolant::diarization
