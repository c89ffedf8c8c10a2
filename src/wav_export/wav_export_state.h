#pragma once
// The WAV export in progress, if any. The slot is shared: the export's own
// tasks keep a handle on it.

#include <memory>
#include <mutex>

namespace scribolant::wav_export {

// An export between start and finish; dropping it removes its part file.
class RunningWavExport {
public:
    virtual ~RunningWavExport() = default;
};

struct WavExportSlot {
    std::mutex mutex;
    std::unique_ptr<RunningWavExport> running;  // none: no export
};

struct WavExportState {
    std::shared_ptr<WavExportSlot> slot = std::make_shared<WavExportSlot>();
};

} // namespace scribolant::wav_export
