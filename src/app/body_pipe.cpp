/*
 * Passes bytes from a pushing thread to a reading one through a queue of pieces, in the order they
 * came. One mutex guards the changing state, and m_changed serves both sides, so each waiter tests
 * its own condition again on waking. Closing discards unread bytes; failing leaves them for read()
 * to deliver first.
 */
#include "app/body_pipe.h"

#include <algorithm>

namespace scribolant::app {

// The window is at least 1, because with 0 the test m_held < m_window could never hold and a
// producer would never get room.
BodyPipe::BodyPipe(std::uint64_t size, std::size_t window, std::chrono::milliseconds stall)
    : m_size(size), m_window(std::max<std::size_t>(window, 1)), m_stall(stall)
{
}

bool BodyPipe::push(std::string_view bytes)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_failure)
            return false;
        // Written as a subtraction so it cannot overflow; m_pushed never exceeds m_size. With 10
        // declared and 8 pushed, a piece of 3 fails the pipe and none of it is queued.
        if (bytes.size() > m_size - m_pushed) {
            m_failure = "the sender sent more bytes than it declared";
        } else if (!bytes.empty()) {
            m_pieces.emplace_back(bytes);
            m_held += bytes.size();
            m_pushed += bytes.size();
            if (m_held >= m_window)
                m_was_full = true;
        }
    }
    m_changed.notify_all();
    return true;
}

std::size_t BodyPipe::room() const
{
    std::lock_guard lock(m_mutex);
    // push() takes whole pieces, so m_held can pass the window; the test keeps the subtraction
    // from wrapping.
    return m_held >= m_window ? 0 : m_window - m_held;
}

BodyPipe::Wait BodyPipe::wait_for_room(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    const bool woke = m_changed.wait_until(lock, deadline, [&] { return m_closed || m_failure || m_held < m_window; });
    if (m_closed || m_failure)
        return Wait::Closed;
    return woke ? Wait::Room : Wait::TimedOut;
}

void BodyPipe::set_room_callback(std::function<void()> on_room)
{
    std::lock_guard lock(m_mutex);
    m_on_room = std::move(on_room);
}

void BodyPipe::fail(std::string text)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_failure)
            return;
        m_failure = std::move(text);
    }
    m_changed.notify_all();
}

std::uint64_t BodyPipe::unpushed() const
{
    std::lock_guard lock(m_mutex);
    return m_size - m_pushed;
}

Result<std::size_t, std::string> BodyPipe::read(char* into, std::size_t size)
{
    std::unique_lock lock(m_mutex);
    if (m_read == m_size)
        return std::size_t{0};
    if (size == 0)
        return std::size_t{0};
    // A failure reaches the reader only after the bytes before it.
    const bool arrived = m_changed.wait_for(lock, m_stall, [&] { return m_closed || m_held > 0 || m_failure; });
    if (m_closed)
        return Err(std::string("the request has been answered"));
    if (m_held == 0) {
        if (m_failure)
            return Err(*m_failure);
        if (!arrived)
            return Err(std::string("timed out waiting for the body"));
    }
    std::size_t copied = 0;
    // With pieces of 4 and 2 bytes and a size of 5, the first is copied and dropped, then one byte
    // of the second, leaving m_front_taken at 1.
    while (copied < size && !m_pieces.empty()) {
        const std::string& front = m_pieces.front();
        const std::size_t n = std::min(size - copied, front.size() - m_front_taken);
        std::copy_n(front.data() + m_front_taken, n, into + copied);
        copied += n;
        m_front_taken += n;
        if (m_front_taken == front.size()) {
            m_pieces.pop_front();
            m_front_taken = 0;
        }
    }
    m_held -= copied;
    m_read += copied;
    // notify_room() gives up the lock, so no guarded member may be touched after it.
    if (m_held < m_window)
        notify_room(lock);
    return copied;
}

void BodyPipe::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_pieces.clear();
        m_held = 0;
        m_was_full = true;  // the producer hears of it through its callback too
    }
    m_changed.notify_all();
    std::unique_lock lock(m_mutex);
    notify_room(lock);
}

// Wakes a producer that waits for room; the callback runs unlocked.
void BodyPipe::notify_room(std::unique_lock<std::mutex>& lock)
{
    // Clearing the flag gives one callback per full spell. The function is copied under the lock,
    // as set_room_callback() may replace it, and runs unlocked so it can call push().
    const bool call = m_was_full && m_on_room;
    m_was_full = false;
    std::function<void()> on_room = call ? m_on_room : nullptr;
    lock.unlock();
    m_changed.notify_all();
    if (on_room)
        on_room();
}

} // namespace scribolant::app
