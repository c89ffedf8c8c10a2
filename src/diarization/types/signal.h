#pragma once
// A read-only view of a meeting's 16 kHz mono signal, in whichever form its
// holder keeps it: 32-bit floats, or the WAV file's own 16-bit little-endian
// samples, read as value / 32768 (exact in a float).
//
// The holder keeps the samples alive while a view is in use. Reads are const
// and may run on many threads at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace scribolant::diarization {

class SignalView {
public:
    SignalView() = default;
    SignalView(std::span<const float> samples) : m_floats(samples), m_size(samples.size()) {}
    SignalView(const std::vector<float>& samples) : SignalView(std::span<const float>(samples)) {}

    // `bytes` holds the samples two bytes each, low byte first; an odd last
    // byte is not a sample.
    static SignalView pcm16le(std::span<const std::uint8_t> bytes);

    std::size_t size() const { return m_size; }

    // Samples [first, first + count) as floats; the range must lie inside.
    // Float samples come back as a view of the holder's own; 16-bit ones are
    // converted into `scratch`, which the result then points into.
    std::span<const float> floats(std::size_t first, std::size_t count, std::vector<float>& scratch) const;

private:
    std::span<const float> m_floats;
    const std::uint8_t* m_pcm = nullptr;  // set for the 16-bit form
    std::size_t m_size = 0;
};

} // namespace scribolant::diarization
