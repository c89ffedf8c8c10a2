/*
 * Turns a meeting's audio and transcript lines into speaker segments. Spans are embedded in
 * parallel, those without an embedding drop out, and the rest are clustered and relabelled by a
 * chain of passes before label_timeline spreads the labels back over every span. Two index spaces
 * run side by side: positions in spans, and positions among the kept lines, which embeddings,
 * durations, kept_spans and labels share and must keep in the same order. The signal and its view
 * are dropped before clustering when they can be spared, and prepared again for the name check.
 * Stages depend on their order, and a failure or a noticed stop returns early.
 */
#include "diarization/run/run.h"

#include "common/diag.h"
#include "common/json/json.h"
#include "diarization/audio/audio.h"
#include "diarization/boundary_snap/boundary_snap.h"
#include "diarization/change_detection/change_detection.h"
#include "diarization/clustering/refinement_passes.h"
#include "diarization/clustering/speaker_clustering.h"
#include "diarization/ecapa/ecapa.h"
#include "diarization/name_anchors/name_anchors.h"
#include "diarization/passes/passes.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

namespace scribolant::diarization {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t sample_rate = 16000;
// Start and end must each differ by less than this before a kept line may claim a span.
constexpr double match_tolerance_s = 0.01;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Progress is optional, so a null pointer is accepted and the value dropped.
void store(std::atomic<std::uint32_t>* progress, std::uint32_t value)
{
    if (progress != nullptr)
        progress->store(value);
}

struct KeptLine {
    LineEmbedding embedding;
    SpeechSpan span;
    std::size_t span_index = 0;
};

// Gives the number of label slots, not of distinct labels: {0, 2, 2} gives 3 although 1 is unused.
// The empty case is tested first because max_element would then return end, which must not be
// dereferenced.
std::size_t largest_plus_one(std::span<const std::size_t> labels)
{
    return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
}

} // namespace

// Counts into a table indexed by label, so unused labels show up with count 0. Labels {1, 0, 1, 2}
// give "[(1, 2), (0, 1), (2, 1)]", and an empty list gives "[]".
std::string label_distribution(std::span<const std::size_t> labels)
{
    std::vector<std::pair<std::size_t, std::size_t>> counts(largest_plus_one(labels));
    for (std::size_t s = 0; s < counts.size(); ++s)
        counts[s].first = s;
    for (std::size_t l : labels)
        ++counts[l].second;
    // The table starts in speaker order, so a stable sort is what keeps equal counts in that
    // order.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = "[";
    for (std::size_t i = 0; i < counts.size(); ++i)
        text += fmt::format("{}({}, {})", i == 0 ? "" : ", ", counts[i].first, counts[i].second);
    return text + "]";
}

// Works in two passes: direct matches first, then a guess for each span left over. The kept lines
// must be in span order, because a single cursor walks them and moves on only at a match; a kept
// line that matched no span would hold back all those after it.
TimelineLabels label_timeline(std::span<const SpeechSpan> spans, std::span<const SpeechSpan> kept,
                              std::span<const std::size_t> kept_labels)
{
    std::vector<std::optional<std::size_t>> labels(spans.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // The cursor is checked against both lists, so a shorter label list ends the matching
        // instead of being read past its end.
        if (k < kept.size() && k < kept_labels.size() && std::abs(kept[k].start - spans[i].start) < match_tolerance_s &&
            std::abs(kept[k].end - spans[i].end) < match_tolerance_s) {
            labels[i] = kept_labels[k];
            ++k;
        }
    }
    auto mid = [&](std::size_t i) { return (spans[i].start + spans[i].end) * 0.5; };
    // Labels are filled in place from left to right, so an inferred label counts as labelled for
    // the spans after it. With midpoints 0 (label 0), 4, 6 and 9 (label 1), the span at 4 takes 0,
    // being 4 away against 5; the span at 6 then takes 0 from it, 2 away against 3.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (labels[i])
            continue;
        const double m = mid(i);
        std::optional<std::pair<double, std::size_t>> before;  // (distance, label)
        std::optional<std::pair<double, std::size_t>> after;
        for (std::size_t j = 0; j < spans.size(); ++j) {
            if (j == i || !labels[j])
                continue;
            const double d = std::abs(mid(j) - m);
            // The side is decided by list position, not by time.
            auto& best = j < i ? before : after;
            if (!best || d < best->first)
                best = std::make_pair(d, *labels[j]);
        }
        // The later side wins only when strictly nearer, so equal distances go to the earlier one.
        if (before && after)
            labels[i] = after->first < before->first ? after->second : before->second;
        else if (before || after)
            labels[i] = before ? before->second : after->second;
        else
            labels[i] = 0;
    }
    TimelineLabels out;
    // The cursor has moved once per match, so it doubles as the count of direct labels. Each
    // optional holds a value by now, which the dereference below relies on.
    out.direct = k;
    for (const auto& l : labels)
        out.labels.push_back(*l);
    return out;
}

Result<DiarizationResult, DiarizationError> run_diarization(DiarizationRunInput input)
{
    const DiarizationConfig& config = input.config;
    // Polled between stages only. After the check that follows the embedding, the next one here
    // comes after the name check, so a stop requested during clustering is not noticed by this
    // function before then.
    auto cancelled = [&] { return input.cancel.stop_requested(); };

    logger::print_and_log("[Diarization] Step 1/5: Preprocessing audio...");
    // Held in an optional so that it can be released before clustering and filled again later.
    // samples is a view of it, so the two have to be cleared and set together.
    std::optional<MeetingSignal> signal(TRY(prepare_meeting_signal(std::move(input.wav))));
    SignalView samples = signal->view();
    if (cancelled())
        return Err(DiarizationError::cancelled());

    logger::print_and_log("[Diarization] Step 3/5: Segmentation (Transcript-Guided)...");
    logger::print_and_log(fmt::format("[Diarization] Using {} transcript segments as ground truth", input.segments.size()));
    if (input.segments.empty())
        return Err(DiarizationError::no_speech());

    // One span per transcript line, in the same order, so index i means the same line in both
    // lists until change detection replaces the spans.
    std::vector<SpeechSpan> spans;
    spans.reserve(input.segments.size());
    for (const InputTranscriptSegment& s : input.segments)
        spans.push_back({s.start, s.end, 1.0f});

    const EcapaPool& pool = *input.pool;
    if (config.change_detection) {
        const auto embed = pool_change_window_embedder(pool, *config.change_detection, samples, input.cancel);
        spans = TRY(detect_speaker_changes(spans, samples.size(), *config.change_detection, input.cancel, embed));
    }
    logger::print_and_log(fmt::format("[Diarization] VAD found {} speech segments", spans.size()));
    if (cancelled())
        return Err(DiarizationError::cancelled());

    logger::print_and_log(fmt::format("[Diarization] Step 4/5: Using cached ECAPA pool ({} sessions)...", pool.size()));
    logger::print_and_log("[Diarization] Step 5/5: Extracting per-segment embeddings (parallel)...");
    const auto embed_start = Clock::now();
    if (cancelled())
        return Err(DiarizationError::cancelled());

    // One slot per span is allocated up front. Each task writes only its own slot, so no lock is
    // needed and the results stand in span order whichever task ends first. A slot left empty
    // marks a skipped span.
    std::vector<std::optional<std::pair<SegmentItem, Embedding>>> embedded(spans.size());
    {
        SegmentEmbeddingContext context;
        context.stop = input.cancel;
        context.sample_rate = sample_rate;
        context.signal = samples;
        context.pool = &pool;
        context.progress = input.progress;
        context.total = spans.size();
        // The call returns only when its tasks are done, so they may capture the local context and
        // slots by reference.
        tbb::parallel_for(std::size_t{0}, spans.size(), [&](std::size_t i) {
            embedded[i] = embed_segment(context, i, SegmentItem{spans[i].start, spans[i].end, i});
        });
    }
    // Comes before the slots are read: the tasks were handed the stop token, so after a stop an
    // empty slot need not mean a line without a usable embedding.
    if (cancelled())
        return Err(DiarizationError::cancelled());

    // The audio is the run's largest holding; once every line is embedded it
    // is needed again only by the name check. Let it go while the lines are
    // clustered, rather than hold both at once, where it can be read again.
    const bool any_words = std::any_of(input.segments.begin(), input.segments.end(),
                                       [](const InputTranscriptSegment& s) { return s.words.has_value(); });
    // The name check pairs the model's line indices, which are positions in spans, with the
    // transcript lines. That holds only while spans mirror the lines one to one, so change
    // detection rules the check out.
    const bool name_check = !config.change_detection && any_words;
    if (!name_check || (input.reload_wav && signal->as_stored())) {
        // The view is cleared first, so it never points at a signal that is gone.
        samples = SignalView();
        signal.reset();
    }

    // Filled in span order, which the cursor in label_timeline depends on.
    std::vector<KeptLine> kept;
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < embedded.size(); ++i) {
        if (!embedded[i]) {
            ++skipped;
            continue;
        }
        kept.push_back({std::move(embedded[i]->second), spans[i], i});
    }
    embedded.clear();
    if (kept.empty())
        return Err(DiarizationError::embedding_failed("No speech segments long enough for valid embedding extraction."));

    // Parallel lists with one entry per kept line, indexed together by the passes. The embeddings
    // are moved out, so from here on kept serves only for its size and its span indices.
    std::vector<LineEmbedding> embeddings;
    std::vector<SpeechSpan> kept_spans;
    std::vector<double> durations;
    for (KeptLine& line : kept) {
        embeddings.push_back(std::move(line.embedding));
        kept_spans.push_back(line.span);
        durations.push_back(line.span.end - line.span.start);
    }
    logger::print_and_log(fmt::format("[Diarization] Extracted {} line-level centroids (skipped: {})", kept.size(), skipped));
    if (kept.size() >= 2) {
        logger::print_and_log("[DIAGNOSTIC] Centroid similarity (first 5):");
        // Five lines give at most 4 + 3 + 2 + 1 = 10 logged pairs, however long the meeting.
        const std::size_t shown = std::min<std::size_t>(kept.size(), 5);
        for (std::size_t i = 0; i < shown; ++i)
            for (std::size_t j = i + 1; j < shown; ++j)
                logger::print_and_log(fmt::format("  - Line {} vs {}: {:.3f}", i, j, cosine_similarity(embeddings[i], embeddings[j])));
    }
    DiarizationTimings timings;
    timings.embeddings_s = seconds_since(embed_start);

    const auto center_start = Clock::now();
    logger::print_and_log(fmt::format("[Centering] Mean pairwise cosine BEFORE: {:.4f}", mean_pairwise_cosine(embeddings)));
    std::vector<std::size_t> labels;
    std::optional<AnchorSpeakerModel> model;
    // Judged on the rows before centring. When it holds, clustering, the passes and the report are
    // skipped, and model stays empty, which is how the name check receives it.
    if (mono_check(embeddings, config.expected_speakers)) {
        timings.centering_s = seconds_since(center_start);
        logger::print_and_log(fmt::format("[Diarization] Mono-speaker detected (pre-centering). Skipping centering + clustering. All {} "
                        "segments → speaker 0.",
                        kept.size()));
        labels.assign(kept.size(), 0);
    } else {
        CentredRows centred = centre_rows(embeddings);
        logger::print_and_log(fmt::format("[Centering] Mean pairwise cosine AFTER:  {:.4f}", mean_pairwise_cosine(centred.rows)));
        timings.centering_s = seconds_since(center_start);

        logger::print_and_log("[Diarization] Step 6/5: Clustering line centroids...");
        store(input.progress, 75);
        const auto cluster_start = Clock::now();
        // Shared by the clustering, the passes and the report, so it has to live across the whole
        // branch.
        DiarDiagnosticsCollector collector;
        record_segment_durations(collector, durations);
        std::vector<float> mean;
        try {
            // The lines are clustered, centred again on the voices found and
            // clustered anew; the passes, the report and the name check work
            // with the rows of that last centring.
            SpeakerLines found = cluster_lines(embeddings, std::move(centred), durations, config.max_speakers,
                                               input.progress, &collector.clustering, config.expected_speakers);
            // The mean and the rows come from the same centring and must stay paired: the model
            // below stores both. The uncentred rows are gone after the next line.
            mean = std::move(found.mean);
            embeddings = std::move(found.rows);
            labels = std::move(found.labels);
        } catch (const std::exception& e) {
            return Err(DiarizationError::clustering_failed(e.what()));
        }
        timings.clustering_s = seconds_since(cluster_start);

        const auto reclass_start = Clock::now();
        // Must come before the first pass changes a label; the final list goes into labels_after
        // further down.
        record_initial_labels(collector, labels);
        // Captures labels by reference and so logs the list as it stands at each call, also after
        // a pass that was switched off. Its speaker count is the highest label plus one, so labels
        // left empty below that are included.
        auto after = [&](std::string_view pass) {
            logger::print_and_log(fmt::format("[Diarization] After {}: {} speakers, distribution={}", pass, largest_plus_one(labels),
                            label_distribution(labels)));
        };
        if (config.reclassify_short_segments)
            labels = reclassify_short_segments(std::move(labels), embeddings, durations, collector);
        after("reclassify_short_segments");
        // Called without a condition because this pass takes its own switch as an argument.
        labels = temporal_reclassify(config.temporal_reclassify, std::move(labels), durations, kept_spans, collector);
        after("temporal_reclassify");
        if (config.temporal_smoothing)
            labels = temporal_smoothing(std::move(labels), kept_spans, embeddings, collector);
        after("temporal_smoothing");
        // A floor of 6 lines, rising with the meeting: 200 lines and 4 speakers give 200 / 12 =
        // 16, while 50 lines give 4 and so 6. The inner max keeps a speaker limit of 0 from
        // dividing by zero.
        const std::size_t min_size =
            std::max<std::size_t>(6, kept.size() / (3 * std::max<std::uint64_t>(config.max_speakers, 1)));
        // Copied out before the two passes that are also handed collector.clustering, so both work
        // with the same value.
        const std::optional<std::size_t> min_k = collector.clustering.min_k_applied;
        // Each pass takes labels by move, so after a throw the old list can no longer be relied on
        // and the run has to end.
        try {
            labels = merge_depleted_clusters(embeddings, std::move(labels), min_size, collector.clustering, min_k);
            after("merge_depleted_clusters");
            labels = junk_cluster_dissolve(embeddings, std::move(labels), collector.clustering, min_k);
            after("junk_cluster_dissolve");
        } catch (const std::exception& e) {
            return Err(DiarizationError::clustering_failed(e.what()));
        }
        labels = boundary_aware_reclass(std::move(labels), embeddings, kept_spans, collector);
        after("boundary_aware_reclass");
        // Last, so that no pass folds a voice found hidden in another's
        // cluster back for its few lines.
        try {
            labels = split_hidden_voices(embeddings, durations, std::move(labels), config.expected_speakers,
                                         config.max_speakers);
        } catch (const std::exception& e) {
            return Err(DiarizationError::clustering_failed(e.what()));
        }
        after("split_hidden_voices");
        timings.reclassify_s = seconds_since(reclass_start);

        collector.labels_after = labels;
        std::vector<std::pair<double, double>> times;
        for (const SpeechSpan& s : kept_spans)
            times.emplace_back(s.start, s.end);
        // The closing bracket comes from the log format below, not from this string.
        std::string norms = "[";
        for (std::size_t i = 0; i < std::min<std::size_t>(3, embeddings.size()); ++i) {
            float squared = 0.0f;
            for (float v : embeddings[i])
                squared += v * v;
            norms += (i == 0 ? "" : ", ") + json::shortest(std::sqrt(squared));
        }
        logger::print_and_log(fmt::format("[DiarDiagnostics] build_report input: {} embeddings, dim={}, labels={}, times={}, sample "
                        "norms={}]",
                        embeddings.size(), embeddings.empty() ? 0 : embeddings[0].size(), labels.size(), times.size(),
                        norms));
        // Rows and times share the order of the kept lines.
        const DiarDiagnostics report =
            build_report(collector, input.session_id.value_or("unknown"), embeddings, times);
        if (!report.segments.empty()) {
            const SegmentDiagnostics& s = report.segments[0];
            logger::print_and_log(fmt::format("[DiarDiagnostics] Sample seg[0]: own_dist={:.4f}, nearest_dist={:.4f}, cluster={}",
                            s.cosine_distance_to_own_centroid, s.cosine_distance_to_nearest_other_centroid,
                            s.cluster_after_reclass));
        }
        if (!report.clusters.empty()) {
            const ClusterDiagnostics& c = report.clusters[0];
            logger::print_and_log(fmt::format("[DiarDiagnostics] Sample cluster[0]: intra_sim={:.4f}, inter_dist={:.4f}, n={}",
                            c.mean_intra_cluster_cosine_similarity, c.mean_distance_to_nearest_other_centroid,
                            c.segment_count));
        }
        // Writing the report is optional and a failure is only logged, so it does not cost the
        // caller the result.
        if (input.write_report) {
            if (auto written = write_diagnostics_report(report, input.write_report); !written)
                logger::print_and_log("[DiarDiagnostics] Failed to write report: " + written.error());
        }

        AnchorSpeakerModel kept_model;
        kept_model.embeddings = embeddings;
        kept_model.centering_mean = std::move(mean);
        kept_model.labels = labels;
        // Maps each row of the model back to its span: with span 1 of four skipped, the indices
        // are {0, 2, 3}.
        for (const KeptLine& line : kept)
            kept_model.line_indices.push_back(line.span_index);
        model = std::move(kept_model);
    }

    store(input.progress, 90);
    const auto timeline_start = Clock::now();
    logger::print_and_log("[Diarization] Step 7/5: Constructing final timeline...");
    const TimelineLabels timeline = label_timeline(spans, kept_spans, labels);
    logger::print_and_log(fmt::format("[Diarization] Labeled {}/{} segments directly, {} need inference", timeline.direct, spans.size(),
                    spans.size() - timeline.direct));
    // One entry per span, including those skipped for embedding, which carry an inferred label.
    DiarizationResult result;
    for (std::size_t i = 0; i < spans.size(); ++i)
        result.speakers.push_back({spans[i].start, spans[i].end, timeline.labels[i]});
    // Changes apply to the result alone, after labelling; spans keep their own times.
    if (config.boundary_snap) {
        const BoundarySnapStats stats =
            snap_speaker_boundaries(result.speakers, config.boundary_snap->word_spans, config.boundary_snap->max_shift);
        logger::print_and_log(fmt::format("[Diarization] Boundary snap: {} speaker boundaries, {} moved", stats.boundaries, stats.moved));
    }
    // The highest label plus one, taken after inference, so it equals the number of voices only
    // while labels have no holes.
    for (const SpeakerSegment& s : result.speakers)
        result.num_speakers = std::max<std::uint64_t>(result.num_speakers, s.speaker + 1);
    timings.timeline_s = seconds_since(timeline_start);

    const auto anchor_start = Clock::now();
    if (name_check) {
        // With the name check on, the signal was released only if reload_wav was set, so the call
        // below never meets an empty function.
        if (!signal) {
            auto wav = input.reload_wav();
            if (!wav)
                return Err(DiarizationError::audio_preprocessing_failed(wav.error()));
            signal.emplace(TRY(prepare_meeting_signal_quietly(std::move(wav).value())));
            samples = signal->view();
        }
        // Lines without words get an empty list rather than being left out, so that positions
        // still agree with the model's line indices.
        std::vector<AnchorSegment> anchor_segments;
        for (InputTranscriptSegment& s : input.segments)
            anchor_segments.push_back({s.id, s.words.value_or(std::vector<WordTiming>{})});
        AnchorContext context{input.cancel, samples, pool_anchor_embedder(pool)};
        result.name_anchors = detect_name_anchors(anchor_segments, model, context);
        // Indexed by the numeric value of the outcome and logged in that order. A further outcome
        // would need another slot here, or the increment would write past the end.
        std::size_t counts[4] = {0, 0, 0, 0};
        for (const NameAnchor& a : result.name_anchors)
            ++counts[static_cast<int>(a.outcome)];
        logger::print_and_log(fmt::format("[Diarization] Name anchors: {} total ({} confident, {} uncertain, {} too short, {} unavailable)",
                        result.name_anchors.size(), counts[0], counts[1], counts[2], counts[3]));
        // Set whenever the name check has run, even if it found no anchor.
        result.word_timings_used = true;
    }
    logger::print_and_log(fmt::format("[Diarization] Name anchors: {:.2f}s", seconds_since(anchor_start)));
    // The last check: a stop noticed here discards a finished result.
    if (cancelled())
        return Err(DiarizationError::cancelled());

    logger::print_and_log(fmt::format("[Diarization] Complete: {} speakers detected from {} segments ({} total incl. skipped)",
                    result.num_speakers, kept.size(), spans.size()));
    // The sum of five stages, not the elapsed time: audio preparation, change detection, the
    // report and the name check are outside it.
    timings.total_s =
        timings.embeddings_s + timings.centering_s + timings.clustering_s + timings.reclassify_s + timings.timeline_s;
    timings.segments = kept.size();
    timings.speakers = result.num_speakers;
    logger::print_and_log("[Diarization timing]");
    logger::print_and_log(fmt::format("  Embeddings:      {:>8.1f}s ({} segments)", timings.embeddings_s, kept.size()));
    logger::print_and_log(fmt::format("  Centering:       {:>8.1f}s", timings.centering_s));
    logger::print_and_log(fmt::format("  NME-SC cluster:  {:>8.1f}s", timings.clustering_s));
    logger::print_and_log(fmt::format("  Reclassification:{:>8.1f}s", timings.reclassify_s));
    logger::print_and_log(fmt::format("  Timeline:        {:>8.1f}s", timings.timeline_s));
    logger::print_and_log("  ─────────────────────────");
    logger::print_and_log(fmt::format("  Total:           {:>8.1f}s", timings.total_s));
    // Reached only on success; an early return leaves the last stored value standing.
    store(input.progress, 100);
    result.timings = timings;
    return result;
}

} // namespace scribolant::diarization
