#pragma once
// How a transport hands a command its raw body as it arrives.
//
// The transport makes a BodyPipe of the declared size, sets it as the call's
// Call::body_stream and dispatches the call; then, on its own thread or
// event loop, it pushes the bytes as they come. The router runs every call
// that carries a body stream on a thread of its own, never on the task pool
// of the asynchronous commands, so a sender that is slow holds no thread
// that other commands (a cancel among them) wait for. Once the command has
// answered, the router closes the pipe: the transport's pushes then return
// false, and whatever it has not taken off its connection is left unread.
//
// Producer (the transport, one thread at a time):
//   push()             never blocks; false once the pipe is closed or failed
//   room()             bytes that fit before the pipe holds its window
//   wait_for_room()    for a producer with a thread of its own
//   set_room_callback  for a producer on an event loop: called from the
//                      reader's thread when room opens after the pipe was
//                      full (or when it closes), never under the pipe's lock
//   fail()             the sender stopped or broke off; the reader gets it
// Consumer (the command, on the router's thread): read(), which waits for
// bytes at most `stall` at a time.

#include "app/router.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::app {

class BodyPipe final : public BodyStream {
public:
    static constexpr std::size_t kDefaultWindow = 4 * 1024 * 1024;  // bytes held between the two sides
    static constexpr std::chrono::seconds kDefaultStall{60};

    explicit BodyPipe(std::uint64_t size, std::size_t window = kDefaultWindow,
                      std::chrono::milliseconds stall = kDefaultStall);

    // ---- the transport's side
    bool push(std::string_view bytes);
    std::size_t room() const;
    enum class Wait { Room, Closed, TimedOut };
    Wait wait_for_room(std::chrono::steady_clock::time_point deadline);
    void set_room_callback(std::function<void()> on_room);
    void fail(std::string text);
    // Declared bytes not yet pushed.
    std::uint64_t unpushed() const;

    // ---- the command's side
    std::uint64_t size() const override { return m_size; }
    Result<std::size_t, std::string> read(char* into, std::size_t size) override;
    void close() override;

private:
    void notify_room(std::unique_lock<std::mutex>& lock);

    const std::uint64_t m_size;
    const std::size_t m_window;
    const std::chrono::milliseconds m_stall;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_pieces;
    std::size_t m_front_taken = 0;  // of m_pieces.front()
    std::size_t m_held = 0;         // bytes pushed and not yet read
    std::uint64_t m_pushed = 0;
    std::uint64_t m_read = 0;
    bool m_closed = false;
    bool m_was_full = false;
    std::optional<std::string> m_failure;
    std::function<void()> m_on_room;
};

} // namespace scribolant::app
