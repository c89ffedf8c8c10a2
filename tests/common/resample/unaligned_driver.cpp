// Built by a second compiler (see CMakeLists.txt): resamples a signal that
// starts one float past an aligned address, so any vector load that assumes
// more than a float's alignment faults here.
#include "common/resample/resample.h"

#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    std::vector<float> storage(44100 + 1);
    for (std::size_t i = 0; i < storage.size(); ++i)
        storage[i] = static_cast<float>(0.5 * std::sin(0.0626 * static_cast<double>(i)));
    const std::span<const float> signal(storage.data() + 1, storage.size() - 1);
    auto out = scribolant::resample::resample_whole(signal, 44100.0, 16000.0);
    if (!out || out->size() < 15000) {
        std::fprintf(stderr, "resampling failed\n");
        return 1;
    }
    float peak = 0;
    for (float v : *out)
        peak = std::max(peak, std::abs(v));
    if (peak < 0.4f || peak > 0.6f) {
        std::fprintf(stderr, "peak %f outside the tone's amplitude\n", static_cast<double>(peak));
        return 1;
    }
    return 0;
}
