#pragma once
// The one sample-rate converter of the core: a fixed-ratio windowed-sinc
// converter with a fixed input chunk size, mono.
//
// The kernel is a sinc of `sinc_len` taps (counted in input samples) under a
// squared Blackman-Harris window, tabulated at `oversampling` points per tap
// and read with linear interpolation between neighbouring table points. The
// cutoff is `f_cutoff` of the input's Nyquist frequency when up-sampling and
// `f_cutoff × ratio` of it when down-sampling (so it is always that fraction
// of the lower of the two Nyquist frequencies).
//
// Timing: output sample m stands for input time m / ratio; the first output is
// at input time 0 and the signal before the first sample is silence. A call
// emits every output whose kernel lies wholly inside the input received so
// far (minus a margin of ⌈1 / ratio⌉ input samples), so the last half sinc
// length of input is only reached by a later call: after one call over n
// samples about (n − sinc_len / 2 − 1 − ⌈1 / ratio⌉) × ratio samples come out.
//
//   auto r = SincResampler::create(16000.0 / 44100, 2.0, {}, 44100);
//   std::vector<float> out;
//   r->process(one_second, out);          // exactly chunk_size() samples
//   r->process_partial(the_rest, out);    // fewer; the rest is silence
//
// Not thread-safe; one converter per stream. Errors are English texts.

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace scribolant::resample {

struct SincParameters {
    std::size_t sinc_len = 256;      // taps, in input samples; even, at least 2
    double f_cutoff = 0.95;          // fraction of the lower Nyquist frequency, in (0, 1]
    std::size_t oversampling = 256;  // table points per tap
};

class SincResampler {
public:
    // ratio = output rate / input rate, fixed for the stream. `max_relative_ratio`
    // bounds later ratio changes, which this converter never makes; it must
    // still be at least 1.
    static Result<SincResampler, std::string> create(double ratio, double max_relative_ratio,
                                                     const SincParameters& parameters,
                                                     std::size_t chunk_size);

    SincResampler(SincResampler&&) noexcept;
    SincResampler& operator=(SincResampler&&) noexcept;
    ~SincResampler();

    std::size_t chunk_size() const;

    // Takes exactly chunk_size() samples and appends the outputs they make
    // available to `out`. Any other length is refused and changes nothing.
    Status<std::string> process(std::span<const float> chunk, std::vector<float>& out);

    // Takes at most chunk_size() samples, treats the missing ones as silence
    // and appends a full chunk's output. Used for the last piece of a stream.
    Status<std::string> process_partial(std::span<const float> chunk, std::vector<float>& out);

private:
    struct State;
    explicit SincResampler(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Why the one-call conversion failed: the converter refused its settings, or
// failed while processing.
struct ResampleError {
    enum class Stage { Init, Process };
    Stage stage;
    std::string text;
};

// The whole signal through one converter in a single call, as one chunk, with
// the default parameters and no flush: the tail described above is missing.
// Rates in Hz; equal rates still go through the converter.
Result<std::vector<float>, ResampleError> resample_whole(std::span<const float> signal,
                                                         double input_rate, double output_rate);

} // namespace scribolant::resample
