/*
 * Turns speech spans into shorter ones by scoring points on a hop grid and cutting where the score
 * peaks. Candidate points become a list of distinct windows, which are embedded in parallel; the
 * two windows around a point then give its score. Scores from the whole recording set one
 * threshold, and the surviving peaks go back to their own span to be moved onto word starts. The
 * later steps rely on candidates being sorted by time, and the window lookup on the window list
 * being sorted.
 */
#include "diarization/change_detection/change_detection.h"

#include "common/diag.h"
#include "common/json/json.h"
#include "diarization/ecapa/ecapa.h"
#include "diarization/passes/passes.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

namespace scribolant::diarization {

namespace {

constexpr double eps = 1e-9;
constexpr double snap_reach_s = 0.5;
constexpr double mad_scale = 1.4826;

struct Candidate {
    std::int64_t hop_index = 0;
    std::size_t span = 0;
};

struct Scored {
    double time = 0.0;
    double score = 0.0;
    std::size_t span = 0;
};

// Needs at least one value. The total order keeps the sort well defined even with a NaN among the
// values; an even count gives the mean of the two middle ones.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end(), [](double a, double b) { return std::is_lt(std::strong_order(a, b)); });
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::optional<std::string> validate(const ChangeDetectionParams& p)
{
    auto finite_positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    if (!finite_positive(p.window) || !finite_positive(p.hop) || !finite_positive(p.min_turn))
        return "change detection: window/hop/min_turn must be finite and > 0";
    if (!std::isfinite(p.kappa) || !(p.kappa >= 0.0))
        return "change detection: kappa must be finite and >= 0";
    // The ratio becomes a whole number of hops later, so only rounding noise is tolerated: 1.5 /
    // 0.5 gives 3 and passes, 1.6 / 0.5 gives 3.2 and is refused.
    const double r = p.window / p.hop;
    if (!(std::round(r) >= 1.0) || std::abs(r - std::round(r)) > std::max(r, 1.0) * 1e-9)
        return "change detection: window must be an integer multiple of hop";
    for (double w : p.word_starts)
        if (!std::isfinite(w) || !(w >= 0.0))
            return "change detection: word starts must be finite and >= 0";
    return std::nullopt;
}

} // namespace

ChangeWindowEmbedder pool_change_window_embedder(const EcapaPool& pool, const ChangeDetectionParams& params,
                                                 SignalView samples, std::stop_token stop)
{
    // Copies of the returned function share this one context, which holds only a pointer to the
    // pool, so the pool too must outlive them.
    auto context = std::make_shared<ChangeWindowContext>();
    context->stop = std::move(stop);
    context->hop_seconds = params.hop;
    context->window_hops = static_cast<std::uint64_t>(std::round(params.window / params.hop));
    context->signal = samples;
    context->pool = &pool;
    return [context](std::size_t position, std::uint64_t window) {
        return embed_change_window(*context, position, window);
    };
}

std::vector<double> snap_change_points_to_words(std::span<const std::pair<double, double>> peaks, double start,
                                                double end, std::span<const double> word_starts, double min_turn)
{
    std::vector<double> allowed;
    // Strict limits on both sides leave more than min_turn before and after a cut. Without word
    // starts nothing is allowed and the span stays whole.
    for (double w : word_starts)
        if (w > start + min_turn && w < end - min_turn)
            allowed.push_back(w);
    std::vector<std::pair<double, double>> moved;  // (word start, score)
    for (const auto& [t, score] : peaks) {
        std::optional<double> best;
        for (double w : allowed) {
            const double d = std::abs(w - t);
            if (d > snap_reach_s + eps)
                continue;
            // Of two words equally far from the peak, the earlier one wins.
            if (!best || d < std::abs(*best - t) || (d == std::abs(*best - t) && w < *best))
                best = w;
        }
        if (best)
            moved.emplace_back(*best, score);
    }
    std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) {
        const auto by_score = std::strong_order(b.second, a.second);  // highest first
        if (std::is_neq(by_score))
            return std::is_lt(by_score);
        return std::is_lt(std::strong_order(a.first, b.first));
    });
    // Taken from the highest score down, so a weaker point gives way. With min_turn 1.5, points
    // 11.0 (score 0.8) and 10.0 (0.6) are 1.0 apart and only 11.0 stays. Two peaks moved to the
    // same word collapse into one the same way.
    std::vector<double> kept;
    for (const auto& [time, score] : moved) {
        bool far = true;
        for (double k : kept)
            far = far && std::abs(time - k) >= min_turn - eps;
        if (far)
            kept.push_back(time);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

Result<std::vector<SpeechSpan>, DiarizationError> detect_speaker_changes(std::span<const SpeechSpan> spans,
                                                                         std::size_t sample_count,
                                                                         const ChangeDetectionParams& params,
                                                                         const std::stop_token& stop,
                                                                         const ChangeWindowEmbedder& embed)
{
    if (auto problem = validate(params))
        return Err(DiarizationError::feature_extraction_failed(*problem));
    const double hop = params.hop;
    const auto w = static_cast<std::int64_t>(std::round(params.window / hop));
    const double duration = static_cast<double>(sample_count) / 16000.0;

    std::vector<Candidate> candidates;
    for (std::size_t j = 0; j < spans.size(); ++j) {
        const double lo = spans[j].start + params.min_turn;
        const double hi = spans[j].end - params.min_turn;
        if (lo > hi)
            continue;
        // The tolerance keeps a limit that sits on the grid despite rounding. For a span from 2.0
        // to 6.0 with min_turn 1.0 and hop 0.5, the limits 3.0 and 5.0 give indices 6 to 10.
        const double i1d = std::floor(hi / hop + eps);
        if (i1d < 0.0)
            continue;
        const auto i1 = static_cast<std::int64_t>(i1d);
        const auto i0 = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(lo / hop - eps)), 0);
        for (std::int64_t i = i0; i <= i1; ++i) {
            const double t = static_cast<double>(i) * hop;
            // The window before the point must not begin before the recording, and the one after
            // it must not run past its end.
            if (i >= w && lo - eps <= t && t <= hi + eps && static_cast<double>(i + w) * hop <= duration + eps)
                candidates.push_back({i, j});
        }
    }
    // Overlapping spans can offer the same hop twice. The stable sort keeps span order among
    // equals, so the point goes to the earlier span in the list.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.hop_index < b.hop_index; });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.hop_index == b.hop_index; }),
                     candidates.end());

    // A window is named by the hop it begins at. With w = 3, point 6 uses windows 3 and 6 and
    // point 9 uses 6 and 9; removing duplicates embeds window 6 once.
    std::vector<std::uint64_t> windows;
    for (const Candidate& c : candidates) {
        windows.push_back(static_cast<std::uint64_t>(c.hop_index - w));
        windows.push_back(static_cast<std::uint64_t>(c.hop_index));
    }
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    std::vector<std::optional<std::vector<float>>> embeddings(windows.size());
    // Tasks write only their own slot, so no lock is needed, but embed must allow concurrent
    // calls. The stop check comes after the loop and discards whatever was computed.
    tbb::parallel_for(std::size_t{0}, windows.size(), [&](std::size_t k) { embeddings[k] = embed(k, windows[k]); });
    if (stop.stop_requested())
        return Err(DiarizationError::cancelled());
    const auto failed = static_cast<std::size_t>(
        std::count_if(embeddings.begin(), embeddings.end(), [](const auto& e) { return !e.has_value(); }));

    // Finds only windows that are in the list; both windows of any candidate are.
    auto window_embedding = [&](std::uint64_t window) -> const std::optional<std::vector<float>>& {
        const auto at = std::lower_bound(windows.begin(), windows.end(), window) - windows.begin();
        return embeddings[static_cast<std::size_t>(at)];
    };
    std::vector<Scored> scored;
    for (const Candidate& c : candidates) {
        const auto& left = window_embedding(static_cast<std::uint64_t>(c.hop_index - w));
        const auto& right = window_embedding(static_cast<std::uint64_t>(c.hop_index));
        // A failed window costs only the points that use it, not the run.
        if (!left || !right)
            continue;
        const double score = 1.0 - static_cast<double>(cosine_similarity(*left, *right));
        scored.push_back({static_cast<double>(c.hop_index) * hop, score, c.span});
    }

    std::optional<double> threshold;
    std::vector<std::vector<std::pair<double, double>>> peaks(spans.size());
    std::size_t peak_count = 0;
    if (!scored.empty()) {
        std::vector<double> scores;
        for (const Scored& s : scored)
            scores.push_back(s.score);
        const double m = median(scores);
        std::vector<double> deviations;
        for (double s : scores)
            deviations.push_back(std::abs(s - m));
        // Scores 0.1, 0.2, 0.2, 0.3 and 0.9 have median 0.2 and median deviation 0.1; with kappa 2
        // the threshold is about 0.497 and only 0.9 passes. Equal scores everywhere put the
        // threshold on the score itself, so none passes.
        threshold = m + params.kappa * mad_scale * median(deviations);
        for (std::size_t c = 0; c < scored.size(); ++c) {
            const Scored& s = scored[c];
            if (!(s.score > *threshold))
                continue;
            // Looks both ways through the time-ordered scores, across span borders too. An earlier
            // equal score defeats this one but a later equal one does not, so a plateau within
            // reach yields its first point only.
            bool peak = true;
            for (std::size_t b = c; b-- > 0 && s.time - scored[b].time <= params.min_turn + eps && peak;)
                peak = !(scored[b].score >= s.score);
            for (std::size_t d = c + 1; d < scored.size() && scored[d].time - s.time <= params.min_turn + eps && peak;
                 ++d)
                peak = !(scored[d].score > s.score);
            if (peak) {
                peaks[s.span].emplace_back(s.time, s.score);
                ++peak_count;
            }
        }
    }

    std::vector<SpeechSpan> out;
    std::size_t splits = 0;
    for (std::size_t j = 0; j < spans.size(); ++j) {
        const SpeechSpan& span = spans[j];
        const std::vector<double> changes =
            peaks[j].empty() ? std::vector<double>{}
                             : snap_change_points_to_words(peaks[j], span.start, span.end, params.word_starts,
                                                           params.min_turn);
        splits += changes.size();
        double cur = span.start;
        // Changes ascend, so the pieces join without holes and keep the span's confidence: 2 to 10
        // with changes 5 and 7 gives 2 to 5, 5 to 7 and 7 to 10.
        for (double t : changes)
            if (cur < t && t < span.end) {
                out.push_back({cur, t, span.confidence});
                cur = t;
            }
        out.push_back({cur, span.end, span.confidence});
    }
    logger::print_and_log(fmt::format("[Diarization] Change detection: {} candidates, {} windows ({} failed), threshold {}, {} peaks, {} "
                    "splits → {} segments",
                    candidates.size(), windows.size(), failed,
                    threshold ? "Some(" + json::shortest(*threshold) + ")" : std::string("None"), peak_count, splits,
                    out.size()));
    return out;
}

} // namespace scribolant::diarization
