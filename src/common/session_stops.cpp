/*
 * Keeps a locked map from session id to stop source and hands out move-only registrations that
 * take their entries out again. A registration and its map entry hold copies of one stop source,
 * and that shared stop state decides at release whether the entry is still its own. Stopping
 * copies the source out under the lock and signals it afterwards.
 */
#include "common/session_stops.h"

#include <utility>

namespace scribolant {

// Leaves the other registration with a null table, so its destructor removes nothing.
SessionStopTable::Registration::Registration(Registration&& other) noexcept
    : m_table(std::exchange(other.m_table, nullptr)),
      m_session_id(std::move(other.m_session_id)),
      m_source(std::exchange(other.m_source, std::stop_source(std::nostopstate)))
{
}

SessionStopTable::Registration& SessionStopTable::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        // The entry held so far must go first; once the fields are overwritten, nothing could
        // remove it.
        release();
        m_table = std::exchange(other.m_table, nullptr);
        m_session_id = std::move(other.m_session_id);
        m_source = std::exchange(other.m_source, std::stop_source(std::nostopstate));
    }
    return *this;
}

bool SessionStopTable::Registration::release()
{
    if (!m_table)
        return false;
    bool removed = m_table->remove_if_same(m_session_id, m_source);
    // Makes a second release, including the one from the destructor, return false without touching
    // the table.
    m_table = nullptr;
    return removed;
}

SessionStopTable::Registration SessionStopTable::add(std::string session_id, std::stop_source source)
{
    {
        std::lock_guard lock(m_mutex);
        m_entries.insert_or_assign(session_id, source);
    }
    return Registration(this, std::move(session_id), std::move(source));
}

bool SessionStopTable::request_stop(std::string_view session_id)
{
    std::optional<std::stop_source> found = find(session_id);
    if (!found)
        return false;
    // Outside the lock: the stop runs callbacks chained to this source.
    found->request_stop();
    return true;
}

std::optional<std::stop_source> SessionStopTable::find(std::string_view session_id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(session_id);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

std::size_t SessionStopTable::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// Lookup, comparison and erase share one lock, so no add can replace the entry between the check
// and the removal.
bool SessionStopTable::remove_if_same(const std::string& session_id, const std::stop_source& source)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(session_id);
    // stop_source equality: the same shared stop state.
    if (it == m_entries.end() || !(it->second == source))
        return false;
    m_entries.erase(it);
    return true;
}

} // namespace scribolant
