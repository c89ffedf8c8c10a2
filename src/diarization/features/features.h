#pragma once
// 80-bin log-mel filterbank features of 16 kHz mono audio, the input of the
// speaker network: 25 ms frames every 10 ms, whole frames only.
//
// Pure functions: any thread, no locks, nothing kept between calls (the FFT
// plan, the window and the filter weights are built once per process).

#include "common/result.h"
#include "diarization/types/types.h"

#include <cstddef>
#include <span>
#include <vector>

namespace scribolant::diarization {

inline constexpr std::size_t mel_bins = 80;

// Row-major frames × columns of 32-bit floats.
struct FeatureMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> values;  // rows × cols, row after row

    float at(std::size_t row, std::size_t col) const { return values[row * cols + col]; }
};

// The raw log-mel matrix (frames × 80): natural log of the filter energies,
// floored at 2^-23. Only 16000 Hz is accepted, and at least 400 samples.
// The samples are pre-emphasised once over the whole span and again inside
// every frame. Errors are of the feature-extraction kind.
Result<FeatureMatrix, DiarizationError> compute_log_mel(std::span<const float> samples, std::uint32_t sample_rate);

// compute_log_mel of one span with each column's mean over the span removed;
// at least 10 frames (1840 samples).
Result<FeatureMatrix, DiarizationError> segment_features(std::span<const float> samples, std::uint32_t sample_rate);

} // namespace scribolant::diarization
