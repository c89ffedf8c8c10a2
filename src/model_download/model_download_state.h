#pragma once
// The model downloads in progress, each with its cancellation token; none at
// start-up.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::model_download {

struct RunningDownload {
    std::string model_id;
    std::stop_source cancel;
};

struct ModelDownloadState {
    std::mutex mutex;
    std::vector<RunningDownload> running;  // cancel_model_download stops each

    std::mutex download_mutex;  // one download writes at a time; guards no data
    std::atomic<std::uint64_t> counter{0};
};

} // namespace scribolant::model_download
