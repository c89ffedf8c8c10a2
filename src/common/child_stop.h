#pragma once
// Cancellation in a tree: a run's stop source is the parent; each stage of
// the run gets a child that stops when the parent does, while stopping the
// child (one stage of one session) leaves the parent and its other children
// running.
//
//   ChildStopSource whisper(run_stop.get_token());
//   auto entry = transcription.tokens.add(session_id, whisper.source());
//   run_whisper(..., whisper.token());
//
// The chain is a std::stop_callback registered on the parent's token; it is
// removed when the ChildStopSource is destroyed, so the child must outlive
// the work that watches it only through its token, not through this object.

#include <chrono>
#include <memory>
#include <stop_token>

namespace scribolant {

class ChildStopSource {
public:
    // A child of `parent`; already stopped when the parent already is.
    // A token without a stop state (std::stop_token{}) makes a child that
    // only stops when asked directly.
    explicit ChildStopSource(const std::stop_token& parent);
    ChildStopSource(ChildStopSource&&) noexcept = default;
    ChildStopSource& operator=(ChildStopSource&&) noexcept = default;
    ChildStopSource(const ChildStopSource&) = delete;
    ChildStopSource& operator=(const ChildStopSource&) = delete;

    // A copy of the child's source (copies share one stop state): what a
    // per-session table stores so that a cancel command reaches the child.
    std::stop_source source() const { return m_source; }
    std::stop_token token() const { return m_source.get_token(); }
    bool stop_requested() const { return m_source.stop_requested(); }
    // Stops the child only. True when this call made the request.
    bool request_stop() { return m_source.request_stop(); }

private:
    struct Forward {
        std::stop_source target;
        void operator()() noexcept { target.request_stop(); }
    };

    std::stop_source m_source;
    // Behind a pointer: std::stop_callback can be neither moved nor copied.
    std::unique_ptr<std::stop_callback<Forward>> m_chain;
};

// Sleeps `pause` on the calling thread, ending at once when `stop` fires;
// false when it fired (before or during the pause).
bool pause_or_stopped(std::chrono::milliseconds pause, std::stop_token stop);

} // namespace scribolant
