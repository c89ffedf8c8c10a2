#pragma once
// Splits transcript lines where the voice changes: ECAPA embeddings of the
// audio just before and just after every candidate point (a multiple of the
// hop inside a line) are compared, points whose cosine distance stands out
// (above median + kappa × 1.4826 × MAD and a local maximum within min_turn)
// become change points, moved onto nearby word starts.
//
// Runs on the diarization run's thread; the window embeddings run in
// parallel on oneTBB, each through `embed` (position in the window list,
// window index).

#include "common/result.h"
#include "diarization/types/signal.h"
#include "diarization/types/types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace scribolant::diarization {

struct EcapaPool;

using ChangeWindowEmbedder =
    std::function<std::optional<std::vector<float>>(std::size_t position, std::uint64_t window)>;

// Through embed_change_window on the pool; `samples` must outlive the result.
ChangeWindowEmbedder pool_change_window_embedder(const EcapaPool& pool, const ChangeDetectionParams& params,
                                                 SignalView samples, std::stop_token stop);

// The new spans, the feature-extraction error with the block's validation
// text, or the cancelled error when the token stops during the windows.
// Logs "[Diarization] Change detection: ..." once.
Result<std::vector<SpeechSpan>, DiarizationError> detect_speaker_changes(std::span<const SpeechSpan> spans,
                                                                         std::size_t sample_count,
                                                                         const ChangeDetectionParams& params,
                                                                         const std::stop_token& stop,
                                                                         const ChangeWindowEmbedder& embed);

// One span's change times, ascending: peaks (time, score) moved to the
// nearest allowed word start within 0.5 s, the higher score winning when
// two come nearer than min_turn.
std::vector<double> snap_change_points_to_words(std::span<const std::pair<double, double>> peaks, double start,
                                                double end, std::span<const double> word_starts, double min_turn);

} // namespace scribolant::diarization
