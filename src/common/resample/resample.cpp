#include "common/resample/resample.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace scribolant::resample {

namespace {

// Ratios beyond these would make a kernel meaningless or an output that no
// memory holds (a header claiming 1 Hz audio); no real recording comes close.
constexpr double min_ratio = 1.0 / 1000.0;
constexpr double max_ratio = 1000.0;

// Phase kernels are cached when 1 / ratio is a fraction with a denominator at
// most this large (every common audio rate to 16 kHz is: 48 kHz gives 1,
// 44.1 kHz gives 160); that costs at most 1 MiB for 256 taps.
constexpr std::uint64_t max_cached_phases = 1024;

// Blackman-Harris, squared, over u in [0, 1].
double squared_blackman_harris(double u)
{
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    const double w = a0 - a1 * std::cos(two_pi * u) + a2 * std::cos(2.0 * two_pi * u) -
                     a3 * std::cos(3.0 * two_pi * u);
    return w * w;
}

double sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Eight floats in one vector. The kernel rows and the input start at any
// float, so lanes are loaded and never dereferenced through a cast pointer:
// compilers disagree on whether an alignment attribute may lower a vector
// type's natural 32-byte alignment, and a load that assumes it faults.
using v8sf = float __attribute__((vector_size(32)));

// sum += a[0..8) × b[0..8), each loaded as bytes.
inline void multiply_add8(v8sf& sum, const float* a, const float* b)
{
    v8sf x, y;
    __builtin_memcpy(&x, a, sizeof x);
    __builtin_memcpy(&y, b, sizeof y);
    sum += x * y;
}

// Σ a[i] × b[i]. Eight lanes with four independent sums; built twice, for
// AVX2 + FMA machines and for plain x86-64, and picked when the program loads.
__attribute__((target_clones("arch=x86-64-v3", "default")))
float dot(const float* a, const float* b, std::size_t n)
{
    v8sf s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        multiply_add8(s0, a + i, b + i);
        multiply_add8(s1, a + i + 8, b + i + 8);
        multiply_add8(s2, a + i + 16, b + i + 16);
        multiply_add8(s3, a + i + 24, b + i + 24);
    }
    for (; i + 8 <= n; i += 8)
        multiply_add8(s0, a + i, b + i);
    const v8sf s = (s0 + s1) + (s2 + s3);
    float total = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    for (; i < n; ++i)
        total += a[i] * b[i];
    return total;
}

} // namespace

struct SincResampler::State {
    double ratio = 1.0;
    double step = 1.0;  // input samples per output sample
    std::size_t taps = 0;
    std::size_t oversampling = 0;
    std::size_t chunk = 0;
    std::int64_t margin = 0;  // input samples kept back at the end of what was received

    // (oversampling + 1) rows of `taps`: row p is the kernel for an output
    // p / oversampling of an input sample past the kernel's anchor sample.
    std::vector<float> table;

    // step = step_num / step_den exactly, when cached: one kernel per phase.
    bool exact = false;
    std::uint64_t step_num = 0;
    std::uint64_t step_den = 0;
    std::vector<float> phase_kernels;

    std::vector<float> buffer;        // input from global index buffer_start on
    std::int64_t buffer_start = 0;
    std::int64_t received = 0;        // input samples received so far
    std::uint64_t next_output = 0;    // index of the next output sample

    const float* row(std::size_t p) const { return table.data() + p * taps; }

    // Position of output m in input samples: whole part and fraction.
    void position(std::uint64_t m, std::int64_t& whole, double& fraction, std::uint64_t& phase) const
    {
        if (exact) {
            const std::uint64_t scaled = m * step_num;
            whole = static_cast<std::int64_t>(scaled / step_den);
            phase = scaled % step_den;
            fraction = static_cast<double>(phase) / static_cast<double>(step_den);
            return;
        }
        const double tau = static_cast<double>(m) * step;
        const double floor_tau = std::floor(tau);
        whole = static_cast<std::int64_t>(floor_tau);
        fraction = tau - floor_tau;
        phase = 0;
    }

    bool output_ready(std::uint64_t m) const
    {
        const std::int64_t limit = received - margin;
        if (limit < 0)
            return false;
        if (exact)
            return m * step_num <= static_cast<std::uint64_t>(limit) * step_den;
        return static_cast<double>(m) * step <= static_cast<double>(limit);
    }

    // Interpolated table kernel for a fraction of an input sample.
    void interpolated_kernel(double fraction, float* kernel) const
    {
        const double pos = fraction * static_cast<double>(oversampling);
        std::size_t p = static_cast<std::size_t>(pos);
        if (p >= oversampling)
            p = oversampling - 1;
        const float w = static_cast<float>(pos - static_cast<double>(p));
        const float* lo = row(p);
        const float* hi = row(p + 1);
        for (std::size_t k = 0; k < taps; ++k)
            kernel[k] = (1.0f - w) * lo[k] + w * hi[k];
    }

    void run(std::vector<float>& out)
    {
        const std::int64_t half = static_cast<std::int64_t>(taps / 2);
        std::vector<float> scratch(exact ? 0 : taps);
        while (output_ready(next_output)) {
            std::int64_t whole = 0;
            double fraction = 0.0;
            std::uint64_t phase = 0;
            position(next_output, whole, fraction, phase);
            const float* x = buffer.data() + (whole - half + 1 - buffer_start);
            const float* kernel = nullptr;
            if (exact) {
                kernel = phase_kernels.data() + phase * taps;
            } else {
                interpolated_kernel(fraction, scratch.data());
                kernel = scratch.data();
            }
            out.push_back(dot(kernel, x, taps));
            ++next_output;
        }
        // Drop the input no later output reaches.
        std::int64_t whole = 0;
        double fraction = 0.0;
        std::uint64_t phase = 0;
        position(next_output, whole, fraction, phase);
        const std::int64_t keep_from = std::min(whole - half + 1, received);
        if (keep_from > buffer_start) {
            buffer.erase(buffer.begin(), buffer.begin() + (keep_from - buffer_start));
            buffer_start = keep_from;
        }
    }

    void feed(std::span<const float> chunk_samples, std::size_t padded_to, std::vector<float>& out)
    {
        buffer.insert(buffer.end(), chunk_samples.begin(), chunk_samples.end());
        buffer.resize(buffer.size() + (padded_to - chunk_samples.size()), 0.0f);
        received += static_cast<std::int64_t>(padded_to);
        // Geometric growth: callers may gather a whole stream in one vector.
        const std::size_t needed = out.size() + static_cast<std::size_t>(static_cast<double>(padded_to) * ratio) + 2;
        if (out.capacity() < needed)
            out.reserve(std::max(needed, 2 * out.capacity()));
        run(out);
    }
};

SincResampler::SincResampler(std::unique_ptr<State> state) : m_state(std::move(state)) {}
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

std::size_t SincResampler::chunk_size() const { return m_state->chunk; }

Result<SincResampler, std::string> SincResampler::create(double ratio, double max_relative_ratio,
                                                         const SincParameters& parameters,
                                                         std::size_t chunk_size)
{
    if (!std::isfinite(ratio) || ratio < min_ratio || ratio > max_ratio)
        return Err_text(fmt::format("Resampling ratio {} is outside the supported range {} to {}", ratio,
                                    min_ratio, max_ratio));
    if (!std::isfinite(max_relative_ratio) || max_relative_ratio < 1.0)
        return Err_text(fmt::format("Maximum relative ratio must be at least 1.0, got {}", max_relative_ratio));
    if (parameters.sinc_len < 2 || parameters.sinc_len % 2 != 0)
        return Err_text(fmt::format("Sinc length must be an even number of at least 2, got {}", parameters.sinc_len));
    if (!(parameters.f_cutoff > 0.0 && parameters.f_cutoff <= 1.0))
        return Err_text(fmt::format("Cutoff must lie in (0, 1], got {}", parameters.f_cutoff));
    if (parameters.oversampling < 1)
        return Err_text("Oversampling factor must be at least 1");
    if (chunk_size < 1)
        return Err_text("Chunk size must be at least 1");

    auto s = std::make_unique<State>();
    s->ratio = ratio;
    s->step = 1.0 / ratio;
    s->taps = parameters.sinc_len;
    s->oversampling = parameters.oversampling;
    s->chunk = chunk_size;
    s->margin = static_cast<std::int64_t>(parameters.sinc_len / 2) + 1 +
                static_cast<std::int64_t>(std::ceil(s->step));

    const double cutoff = ratio < 1.0 ? parameters.f_cutoff * ratio : parameters.f_cutoff;
    const double half = static_cast<double>(s->taps / 2);
    const double length = static_cast<double>(s->taps);
    s->table.resize((s->oversampling + 1) * s->taps);
    for (std::size_t p = 0; p <= s->oversampling; ++p) {
        for (std::size_t k = 0; k < s->taps; ++k) {
            // Distance from the output position to input sample k of the kernel.
            const double t = static_cast<double>(p) / static_cast<double>(s->oversampling) + half - 1.0 -
                             static_cast<double>(k);
            const double h = cutoff * sinc(cutoff * t) * squared_blackman_harris((t + half) / length);
            s->table[p * s->taps + k] = static_cast<float>(h);
        }
    }

    for (std::uint64_t den = 1; den <= max_cached_phases; ++den) {
        const double num = s->step * static_cast<double>(den);
        if (std::abs(num - std::round(num)) <= 1e-9 * num) {
            s->exact = true;
            s->step_num = static_cast<std::uint64_t>(std::llround(num));
            s->step_den = den;
            break;
        }
    }
    if (s->exact) {
        s->phase_kernels.resize(s->step_den * s->taps);
        for (std::uint64_t q = 0; q < s->step_den; ++q)
            s->interpolated_kernel(static_cast<double>(q) / static_cast<double>(s->step_den),
                                   s->phase_kernels.data() + q * s->taps);
    }

    // Silence before the first sample, as far back as the first kernel reaches.
    s->buffer.assign(s->taps, 0.0f);
    s->buffer_start = -static_cast<std::int64_t>(s->taps);
    return SincResampler(std::move(s));
}

Status<std::string> SincResampler::process(std::span<const float> chunk, std::vector<float>& out)
{
    if (chunk.size() != m_state->chunk)
        return Err_text(fmt::format("Expected a chunk of {} samples, got {}", m_state->chunk, chunk.size()));
    m_state->feed(chunk, m_state->chunk, out);
    return Ok{};
}

Status<std::string> SincResampler::process_partial(std::span<const float> chunk, std::vector<float>& out)
{
    if (chunk.size() > m_state->chunk)
        return Err_text(fmt::format("Expected at most {} samples in a partial chunk, got {}", m_state->chunk,
                                    chunk.size()));
    m_state->feed(chunk, m_state->chunk, out);
    return Ok{};
}

Result<std::vector<float>, ResampleError> resample_whole(std::span<const float> signal, double input_rate,
                                                         double output_rate)
{
    auto converter = SincResampler::create(output_rate / input_rate, 2.0, SincParameters{}, signal.size());
    if (!converter)
        return Err(ResampleError{ResampleError::Stage::Init, converter.error()});
    std::vector<float> out;
    auto processed = converter->process(signal, out);
    if (!processed)
        return Err(ResampleError{ResampleError::Stage::Process, processed.error()});
    return out;
}

} // namespace scribolant::resample
