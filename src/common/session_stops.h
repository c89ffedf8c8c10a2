#pragma once
// One subsystem's per-session stop sources (the transcription, diarization
// and summarization states each hold one table). The stage that runs for a
// session adds its child source; the subsystem's cancel command stops the
// source it finds for that session; a forced clear of a meeting stops it as
// well. The entry is removed only by the registration that added it, and
// only while it still holds that registration's source: a newer run of the
// same session that replaced the entry keeps it when the older run ends.
//
// Thread-safe; the table's lock is held for a few statements only, never
// while a stop callback runs.

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scribolant {

class SessionStopTable {
public:
    // Removes its own entry when destroyed (or at release()). Movable; the
    // table must outlive it (the managed states live for the whole process).
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { release(); }

        // Removes the entry now if it is still this registration's. True
        // when it was removed.
        bool release();

    private:
        friend class SessionStopTable;
        Registration(SessionStopTable* table, std::string session_id, std::stop_source source)
            : m_table(table), m_session_id(std::move(session_id)), m_source(std::move(source))
        {
        }

        SessionStopTable* m_table = nullptr;
        std::string m_session_id;
        std::stop_source m_source{std::nostopstate};
    };

    SessionStopTable() = default;
    SessionStopTable(const SessionStopTable&) = delete;
    SessionStopTable& operator=(const SessionStopTable&) = delete;

    // Stores `source` for the session (keyed by the id as given), replacing
    // any earlier entry of that session without stopping it.
    [[nodiscard]] Registration add(std::string session_id, std::stop_source source);

    // Stops the session's source; the entry stays. False when there is none.
    bool request_stop(std::string_view session_id);

    // A copy of the session's source (sharing its stop state), if any.
    std::optional<std::stop_source> find(std::string_view session_id) const;

    std::size_t size() const;

private:
    bool remove_if_same(const std::string& session_id, const std::stop_source& source);

    mutable std::mutex m_mutex;
    std::map<std::string, std::stop_source, std::less<>> m_entries;
};

} // namespace scribolant
