/*
 * Hands out sample ranges from either storage form: whether m_pcm is null picks the path, so float
 * signals are not copied and 16-bit ones are converted on each request.
 */
#include "diarization/types/signal.h"

#include "common/wav/wav.h"

namespace scribolant::diarization {

SignalView SignalView::pcm16le(std::span<const std::uint8_t> bytes)
{
    SignalView view;
    view.m_pcm = bytes.data();
    view.m_size = bytes.size() / 2;
    return view;
}

std::span<const float> SignalView::floats(std::size_t first, std::size_t count, std::vector<float>& scratch) const
{
    if (m_pcm == nullptr)
        return m_floats.subspan(first, count);
    scratch.resize(count);
    // Sample 3 starts at byte 6.
    const std::uint8_t* p = m_pcm + 2 * first;
    for (std::size_t i = 0; i < count; ++i)
        scratch[i] = wav::pcm16le_to_float(p + 2 * i);
    return scratch;
}

} // namespace scribolant::diarization
