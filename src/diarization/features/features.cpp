/*
 * Turns 16 kHz samples into a matrix of log-mel energies, one row per 400-sample frame.
 * compute_log_mel checks the input, pre-emphasises a copy, then for every frame removes the mean,
 * pre-emphasises again, windows, transforms and sums the power spectrum through the mel triangles.
 * The window, triangles and FFT plan come from one shared Tables object, built on first use and
 * constant afterwards, while the FFT buffers belong to the call. segment_features builds on that
 * result and subtracts the column means.
 */
#include "diarization/features/features.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>

namespace scribolant::diarization {

namespace {

constexpr std::uint32_t rate = 16000;
constexpr std::size_t frame_length = 400;  // 25 ms
constexpr std::size_t frame_shift = 160;   // 10 ms
constexpr std::size_t fft_size = 512;
// A real transform of 512 points yields 257 distinct bins, spaced 16000 / 512 = 31.25 Hz apart,
// from 0 to 8000 Hz.
constexpr std::size_t spectrum_bins = fft_size / 2 + 1;
constexpr double preemphasis = 0.97;
constexpr double low_hz = 20.0;
constexpr double high_hz = 8000.0;
constexpr double energy_floor = 1.1920928955078125e-7;  // 2^-23
constexpr std::size_t min_segment_frames = 10;

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double mel_to_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// One triangle: weights of the bins from `first` on (zero outside).
struct Filter {
    std::size_t first = 0;
    std::vector<double> weights;
};

// Owns one input and one output array for a transform. fftw_alloc_* gives the alignment the shared
// plan relies on, so plain vectors cannot stand in. Copying is deleted because two owners would
// free the same arrays.
struct FftBuffers {
    double* in = nullptr;
    fftw_complex* out = nullptr;
    FftBuffers()
        : in(fftw_alloc_real(fft_size)), out(fftw_alloc_complex(spectrum_bins))
    {
    }
    ~FftBuffers()
    {
        fftw_free(in);
        fftw_free(out);
    }
    FftBuffers(const FftBuffers&) = delete;
    FftBuffers& operator=(const FftBuffers&) = delete;
};

// Built once: the planner is not thread-safe, executing a plan on other
// buffers of the same alignment is.
struct Tables {
    std::array<double, frame_length> window{};
    std::array<Filter, mel_bins> filters;
    fftw_plan plan = nullptr;

    Tables()
    {
        for (std::size_t i = 0; i < frame_length; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                     static_cast<double>(frame_length - 1));
            // A Hann window raised to 0.85: zero at the first sample, close to 1 in the middle,
            // with slightly broader shoulders than a plain Hann.
            window[i] = std::pow(hann, 0.85);
        }

        // 82 points evenly spaced in mel; triangles straight in Hz between them.
        const double mel_low = mel(low_hz);
        const double mel_high = mel(high_hz);
        std::array<double, mel_bins + 2> edges{};
        for (std::size_t v = 0; v <= mel_bins; ++v)
            edges[v] = mel_to_hz(mel_low + static_cast<double>(v) * (mel_high - mel_low) /
                                               static_cast<double>(mel_bins + 1));
        // Set directly rather than through the loop's division, so the top edge carries no
        // rounding from the interpolation.
        edges[mel_bins + 1] = mel_to_hz(mel_high);
        for (std::size_t m = 0; m < mel_bins; ++m) {
            const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
            Filter& filter = filters[m];
            // A degenerate triangle keeps no weights; its energy then sums to 0 and ends at the
            // floor.
            if (!(left < centre && centre < right))
                continue;
            bool started = false;
            // Stores just the contiguous run of positive weights. For m = 0 the edges are about
            // 20, 42.5 and 65.7 Hz, so bin 1 (31.25 Hz) gets about 0.50, bin 2 (62.5 Hz) about
            // 0.14, and the loop stops at bin 3 with first = 1.
            for (std::size_t k = 0; k < spectrum_bins; ++k) {
                const double f = static_cast<double>(k) * static_cast<double>(rate) / static_cast<double>(fft_size);
                double w = 0.0;
                if (left < f && f <= centre)
                    w = (f - left) / (centre - left);
                else if (centre < f && f < right)
                    w = (right - f) / (right - centre);
                if (w > 0.0 && !started) {
                    started = true;
                    filter.first = k;
                }
                if (started) {
                    if (w <= 0.0)
                        break;
                    filter.weights.push_back(w);
                }
            }
        }

        // The planner needs real buffers to plan for. They are freed when the constructor ends, so
        // the plan must be run through the new-array call with buffers passed in.
        FftBuffers probe;
        plan = fftw_plan_dft_r2c_1d(static_cast<int>(fft_size), probe.in, probe.out, FFTW_ESTIMATE);
    }
};

const Tables& tables()
{
    // Initialisation of a function-local static runs once even when several threads arrive
    // together, which keeps the planner call single.
    static const Tables instance;
    return instance;
}

DiarizationError failed(std::string detail) { return DiarizationError::feature_extraction_failed(std::move(detail)); }

} // namespace

Result<FeatureMatrix, DiarizationError> compute_log_mel(std::span<const float> samples, std::uint32_t sample_rate)
{
    if (sample_rate != rate)
        return Err(failed(fmt::format("Sample rate mismatch: expected 16000, got {}", sample_rate)));
    // Also protects the unsigned subtractions below, which would wrap for a shorter span.
    if (samples.size() < frame_length)
        return Err(failed(fmt::format("Audio too short: {} samples, need at least 400", samples.size())));

    // Whole-span pre-emphasis in single precision, last sample first.
    std::vector<float> x(samples.begin(), samples.end());
    // Going backwards means x[i - 1] still holds the original sample; a forward loop would feed
    // filtered values back in. x[0] stays as it is.
    for (std::size_t i = x.size() - 1; i >= 1; --i)
        x[i] = x[i] + (-0.97f * x[i - 1]);

    const Tables& t = tables();
    // 1840 samples give (1840 - 400) / 160 + 1 = 10 frames, and 1999 still give 10: a tail too
    // short for a whole frame is dropped.
    const std::size_t frames = (x.size() - frame_length) / frame_shift + 1;
    FeatureMatrix out;
    out.rows = frames;
    out.cols = mel_bins;
    out.values.resize(frames * mel_bins);

    FftBuffers fft;
    std::array<double, frame_length> y{};
    std::array<double, spectrum_bins> power{};
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::size_t s = frame * frame_shift;
        double sum = 0.0;
        for (std::size_t i = 0; i < frame_length; ++i)
            sum += static_cast<double>(x[s + i]);
        const double mean = sum / static_cast<double>(frame_length);
        for (std::size_t i = 0; i < frame_length; ++i)
            y[i] = static_cast<double>(x[s + i]) - mean;
        for (std::size_t i = frame_length - 1; i >= 1; --i)
            y[i] -= preemphasis * y[i - 1];
        // The predecessor of the frame's first sample lies outside y, so it is taken from x and
        // shifted by this frame's mean. The first frame has no predecessor.
        if (s > 0)
            y[0] -= preemphasis * (static_cast<double>(x[s - 1]) - mean);

        for (std::size_t i = 0; i < frame_length; ++i)
            fft.in[i] = y[i] * t.window[i];
        // The allocation is not initialised, so the 112 samples of padding must be written before
        // the transform.
        for (std::size_t i = frame_length; i < fft_size; ++i)
            fft.in[i] = 0.0;
        fftw_execute_dft_r2c(t.plan, fft.in, fft.out);
        for (std::size_t k = 0; k < spectrum_bins; ++k)
            power[k] = fft.out[k][0] * fft.out[k][0] + fft.out[k][1] * fft.out[k][1];

        float* row = out.values.data() + frame * mel_bins;
        for (std::size_t m = 0; m < mel_bins; ++m) {
            const Filter& filter = t.filters[m];
            double energy = 0.0;
            for (std::size_t j = 0; j < filter.weights.size(); ++j)
                energy += filter.weights[j] * power[filter.first + j];
            // NaN needs its own test because it compares false with the floor. Flooring also keeps
            // the logarithm finite for silence: ln(2^-23) is about -15.94.
            if (std::isnan(energy) || energy < energy_floor)
                energy = energy_floor;
            row[m] = static_cast<float>(std::log(energy));
        }
    }
    return out;
}

Result<FeatureMatrix, DiarizationError> segment_features(std::span<const float> samples, std::uint32_t sample_rate)
{
    FeatureMatrix features = TRY(compute_log_mel(samples, sample_rate));
    if (features.rows < min_segment_frames)
        return Err(failed(fmt::format("Segment too short: {} frames", features.rows)));
    const float count = static_cast<float>(features.rows);
    // A constant gain on the signal adds the same amount to every unfloored log energy, so
    // removing the column mean cancels it.
    for (std::size_t c = 0; c < features.cols; ++c) {
        float sum = 0.0f;
        for (std::size_t r = 0; r < features.rows; ++r)
            sum += features.values[r * features.cols + c];
        const float mean = sum / count;
        for (std::size_t r = 0; r < features.rows; ++r)
            features.values[r * features.cols + c] -= mean;
    }
    return features;
}

} // namespace scribolant::diarization
