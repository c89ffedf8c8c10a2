#include "shell/body_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <vector>

namespace scribolant::shell {

namespace {

// Work that calls back into a transport runs after the registry's lock is
// released, so a reply that answers at once cannot come back in.
void run(std::vector<std::function<void()>>& later)
{
    for (auto& fn : later)
        fn();
    later.clear();
}

// Texts that reach the user after the command's own sentence ("De WAV is
// niet volledig ontvangen: ...").
constexpr std::string_view stalled_text = "de pagina stuurde de rest van de gegevens niet meer";
constexpr std::string_view answered_text = "de opdracht is al beantwoord";
constexpr std::string_view order_text = "een deel van de gegevens kwam in de verkeerde volgorde aan";
constexpr std::string_view excess_text = "er kwamen meer gegevens aan dan aangekondigd";
constexpr std::string_view taken_text = "deze gegevens zijn al aan een opdracht gegeven";
constexpr std::string_view abandoned_text = "de pagina brak het verzenden af";

// Unanswered pieces an upload with a command holds: the page has two on
// their way at once, and the window's engine may hand them over swapped.
constexpr std::size_t held_pieces = 2;

} // namespace

struct BodyPieces::Upload {
    enum class Mode { Waiting, Streamed, Collected };
    Mode mode = Mode::Waiting;
    std::uint64_t size = 0;      // declared by the command; 0 while Waiting
    std::uint64_t received = 0;  // bytes of the pieces accepted
    std::uint64_t consumed = 0;  // bytes a streamed command has read
    std::deque<std::pair<std::string, PieceAnswer>> queued;
    // Pieces that came before one sent ahead of them, by offset; each is
    // taken once the body reaches it.
    struct Ahead {
        std::string data;
        PieceAnswer answer;
        std::map<std::string, std::string> trailers;
    };
    std::map<std::uint64_t, Ahead> ahead;
    std::string current;  // the piece a streamed command reads
    std::size_t current_at = 0;
    std::string held;  // a collected body so far
    CollectedFn done;
    std::vector<std::string> promised;                // headers named to come after the body
    std::map<std::string, std::string> trailers;      // those that came
    std::optional<std::string> ended;
    Clock::time_point touched = Clock::now();
    std::condition_variable changed;
};

class BodyPieces::Reader final : public app::BodyStream {
public:
    Reader(BodyPieces& owner, std::shared_ptr<Upload> upload) : m_owner(owner), m_upload(std::move(upload)) {}

    std::uint64_t size() const override { return m_upload->size; }

    bool promises(std::string_view name) const override
    {
        const auto& promised = m_upload->promised;  // set before the reader exists
        return std::find(promised.begin(), promised.end(), name) != promised.end();
    }

    std::optional<std::string> trailer(std::string_view name) const override
    {
        if (!promises(name))
            return std::nullopt;
        std::lock_guard lock(m_owner.m_mutex);
        const Upload& u = *m_upload;
        if (u.consumed != u.size)
            return std::nullopt;
        auto it = u.trailers.find(std::string(name));
        if (it == u.trailers.end())
            return std::nullopt;
        return it->second;
    }

    Result<std::size_t, std::string> read(char* into, std::size_t size) override
    {
        Upload& u = *m_upload;
        std::unique_lock lock(m_owner.m_mutex);
        for (;;) {
            if (u.current_at < u.current.size()) {
                const std::size_t n = std::min(size, u.current.size() - u.current_at);
                std::copy_n(u.current.data() + u.current_at, n, into);
                u.current_at += n;
                u.consumed += n;
                u.touched = Clock::now();
                if (u.current_at == u.current.size())
                    std::string().swap(u.current);  // not held once read
                return n;
            }
            if (u.consumed == u.size || size == 0)
                return std::size_t{0};
            if (u.ended)
                return Err(*u.ended);
            if (!u.queued.empty()) {
                auto [data, answer] = std::move(u.queued.front());
                u.queued.pop_front();
                u.current = std::move(data);
                u.current_at = 0;
                u.touched = Clock::now();
                // Taken: the page may send the next piece while this one is read.
                lock.unlock();
                answer(std::nullopt);
                lock.lock();
                continue;
            }
            const auto deadline = u.touched + m_owner.m_stall;
            if (Clock::now() >= deadline) {
                Deferred later;
                m_owner.end(u, std::string(stalled_text), later);
                lock.unlock();
                run(later);
                lock.lock();
                continue;
            }
            u.changed.wait_until(lock, deadline);
        }
    }

private:
    BodyPieces& m_owner;
    std::shared_ptr<Upload> m_upload;
};

BodyPieces::BodyPieces(std::chrono::milliseconds stall, PieceLimits limits) : m_stall(stall), m_limits(limits) {}

BodyPieces::~BodyPieces()
{
    Deferred later;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, upload] : m_uploads)
            end(*upload, std::string(answered_text), later);
        m_uploads.clear();
    }
    run(later);
}

std::shared_ptr<BodyPieces::Upload> BodyPieces::find_or_open(const std::string& id)
{
    auto& slot = m_uploads[id];
    if (!slot)
        slot = std::make_shared<Upload>();
    return slot;
}

void BodyPieces::end(Upload& upload, const std::string& why, Deferred& later)
{
    if (upload.ended)
        return;
    upload.ended = why;
    for (auto& [data, answer] : upload.queued)
        later.push_back([answer = std::move(answer), why] { answer(why); });
    upload.queued.clear();
    for (auto& [offset, piece] : upload.ahead)
        later.push_back([answer = std::move(piece.answer), why] { answer(why); });
    upload.ahead.clear();
    std::string().swap(upload.held);
    if (upload.done)
        later.push_back([done = std::move(upload.done), why] { done(Err(why)); });
    upload.done = nullptr;
    upload.changed.notify_all();
}

void BodyPieces::forget(std::map<std::string, std::shared_ptr<Upload>>::iterator it)
{
    remember_ended(it->first);
    m_uploads.erase(it);
}

void BodyPieces::remember_ended(const std::string& id)
{
    if (id.size() > m_limits.id_bytes)
        return;  // never taken, so no piece of it is ever waited for
    if (!m_ended.insert(id).second)
        return;
    m_ended_order.push_back(id);
    while (m_ended_order.size() > m_limits.answered_ids) {
        m_ended.erase(m_ended_order.front());
        m_ended_order.pop_front();
    }
}

void BodyPieces::finish(std::map<std::string, std::shared_ptr<Upload>>::iterator it, const std::string& why,
                        Deferred& later)
{
    end(*it->second, why, later);
    forget(it);
}

BodyPieces::Usage BodyPieces::usage() const
{
    // Recounted each time: the registry holds a few dozen uploads at most.
    Usage used;
    for (const auto& [id, upload] : m_uploads) {
        if (upload->mode != Upload::Mode::Waiting) {
            ++used.with_command;
            if (upload->mode == Upload::Mode::Collected)
                used.collected_bytes += upload->size;
            continue;
        }
        used.early_pieces += upload->queued.size();
        for (const auto& [data, answer] : upload->queued)
            used.early_bytes += data.size();
    }
    return used;
}

std::optional<std::string> BodyPieces::refuse_command(const std::string& id, std::uint64_t collected_size) const
{
    if (id.size() > m_limits.id_bytes)
        return std::string(id_too_long_text);
    auto it = m_uploads.find(id);
    if (m_ended.contains(id) || (it != m_uploads.end() && it->second->mode != Upload::Mode::Waiting))
        return std::string(taken_text);
    const Usage used = usage();
    if (used.with_command >= m_limits.open_uploads ||
        collected_size > m_limits.collected_bytes - std::min(m_limits.collected_bytes, used.collected_bytes))
        return std::string(busy_text);
    return std::nullopt;
}

void BodyPieces::drop_refused(const std::string& id, const std::string& why, Deferred& later)
{
    // Pieces that came first are answered with the same reason, and those
    // still on their way are refused at once.
    if (auto it = m_uploads.find(id); it != m_uploads.end() && it->second->mode == Upload::Mode::Waiting)
        finish(it, why, later);
    else
        remember_ended(id);
}

void BodyPieces::sweep(Clock::time_point now, Deferred& later)
{
    // A streamed upload's reader watches its own stall; the others have
    // nobody waiting on them.
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        auto next = std::next(it);
        Upload& upload = *it->second;
        if (upload.mode != Upload::Mode::Streamed && now - upload.touched >= m_stall)
            finish(it, std::string(stalled_text), later);
        it = next;
    }
}

Result<std::shared_ptr<app::BodyStream>, std::string> BodyPieces::stream(const std::string& id, std::uint64_t size,
                                                                        std::vector<std::string> trailers)
{
    Deferred later;
    Result<std::shared_ptr<app::BodyStream>, std::string> reader = Err(std::string());
    {
        std::lock_guard lock(m_mutex);
        sweep(Clock::now(), later);
        std::optional<std::string> refused = refuse_command(id, 0);
        if (!refused && trailers.size() > m_limits.trailers)
            refused = std::string(excess_text);
        if (refused) {
            drop_refused(id, *refused, later);
            reader = Err(std::move(*refused));
        } else {
            auto upload = find_or_open(id);
            upload->mode = Upload::Mode::Streamed;
            upload->size = size;
            upload->promised = std::move(trailers);
            upload->touched = Clock::now();
            if (upload->received > size)
                end(*upload, std::string(excess_text), later);
            reader = std::shared_ptr<app::BodyStream>(std::make_shared<Reader>(*this, upload));
        }
    }
    run(later);
    return reader;
}

void BodyPieces::collect(const std::string& id, std::uint64_t size, CollectedFn done)
{
    Deferred later;
    {
        std::lock_guard lock(m_mutex);
        sweep(Clock::now(), later);
        if (auto refused = refuse_command(id, size)) {
            drop_refused(id, *refused, later);
            later.push_back([done = std::move(done), why = std::move(*refused)] { done(Err(why)); });
        } else {
            auto upload = find_or_open(id);
            upload->mode = Upload::Mode::Collected;
            upload->size = size;
            upload->touched = Clock::now();
            upload->done = std::move(done);
            for (auto& [data, answer] : upload->queued) {
                upload->held += data;
                later.push_back([answer = std::move(answer)] { answer(std::nullopt); });
            }
            upload->queued.clear();
            if (upload->received > size) {
                finish(m_uploads.find(id), std::string(excess_text), later);
            } else if (upload->received == size) {
                later.push_back([done = std::move(upload->done), body = std::move(upload->held)]() mutable {
                    done(std::move(body));
                });
                upload->done = nullptr;
                forget(m_uploads.find(id));
            }
        }
    }
    run(later);
}

void BodyPieces::add_piece(const std::string& id, std::uint64_t offset, std::string data, PieceAnswer answer,
                           std::map<std::string, std::string> trailers)
{
    Deferred later;
    {
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        sweep(now, later);
        auto it = m_uploads.find(id);
        std::optional<std::string> refused;
        if (it == m_uploads.end()) {
            // An upload that has ended (its command answered, it stalled or
            // went wrong) takes no more pieces; a new one's first piece
            // waits for its command within the early bounds.
            const Usage used = usage();
            if (id.size() > m_limits.id_bytes)
                refused = std::string(id_too_long_text);
            else if (m_ended.contains(id))
                refused = std::string(answered_text);
            else if (used.early_pieces >= m_limits.early_pieces ||
                     data.size() > m_limits.early_bytes - std::min(m_limits.early_bytes, used.early_bytes))
                refused = std::string(busy_text);
            if (refused) {
                later.push_back([answer = std::move(answer), why = *refused] { answer(why); });
                refused.reset();
                answer = nullptr;
            } else {
                find_or_open(id);
                it = m_uploads.find(id);
            }
        }
        if (answer) {
            Upload& u = *it->second;
            const bool known = u.mode != Upload::Mode::Waiting;
            refused = u.ended;
            // A piece may come before the one sent just ahead of it, once
            // the command is known; never one the body has passed, nor one
            // that came already.
            if (!refused && (offset < u.received || (offset != u.received && (!known || u.ahead.contains(offset)))))
                refused = std::string(order_text);
            else if (!refused && (data.empty() || (known && data.size() > u.size - std::min(u.size, offset))))
                refused = std::string(excess_text);
            // The page waits for the first piece's answer before it sends
            // more: before its command only the first piece may come, and
            // after it the pieces on their way at once.
            else if (!refused && !known && !u.queued.empty())
                refused = std::string(order_text);
            else if (!refused && known && u.queued.size() + u.ahead.size() >= held_pieces)
                refused = std::string(order_text);
            else if (!refused && !trailers.empty() &&
                     (u.trailers.size() + trailers.size() > m_limits.trailers ||
                      std::any_of(trailers.begin(), trailers.end(),
                                  [&](const auto& t) { return t.second.size() > m_limits.trailer_bytes; })))
                refused = std::string(excess_text);

            if (refused) {
                later.push_back([answer = std::move(answer), why = *refused] { answer(why); });
                finish(it, *refused, later);
            } else if (offset != u.received) {
                u.touched = now;
                u.ahead.emplace(offset, Upload::Ahead{std::move(data), std::move(answer), std::move(trailers)});
            } else {
                take(it, std::move(data), std::move(answer), std::move(trailers), now, later);
            }
        }
    }
    run(later);
}

void BodyPieces::take(std::map<std::string, std::shared_ptr<Upload>>::iterator it, std::string data,
                      PieceAnswer answer, std::map<std::string, std::string> trailers, Clock::time_point now,
                      Deferred& later)
{
    Upload& u = *it->second;
    for (;;) {
        u.received += data.size();
        u.touched = now;
        u.trailers.merge(trailers);
        if (u.mode == Upload::Mode::Collected) {
            u.held += data;
            later.push_back([answer = std::move(answer)] { answer(std::nullopt); });
            if (u.received == u.size) {
                later.push_back(
                    [done = std::move(u.done), body = std::move(u.held)]() mutable { done(std::move(body)); });
                u.done = nullptr;
                forget(it);
                return;
            }
        } else {
            u.queued.emplace_back(std::move(data), std::move(answer));
            u.changed.notify_all();
        }
        auto next = u.ahead.find(u.received);
        if (next == u.ahead.end())
            break;
        data = std::move(next->second.data);
        answer = std::move(next->second.answer);
        trailers = std::move(next->second.trailers);
        u.ahead.erase(next);
    }
    // A piece held ahead that the body has passed overlaps one before it.
    if (!u.ahead.empty() && u.ahead.begin()->first < u.received)
        finish(it, std::string(order_text), later);
}

void BodyPieces::close(const std::string& id) { end_by_id(id, std::string(answered_text)); }

void BodyPieces::abandon(const std::string& id) { end_by_id(id, std::string(abandoned_text)); }

void BodyPieces::end_by_id(const std::string& id, const std::string& why)
{
    Deferred later;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_uploads.find(id);
        if (it == m_uploads.end())
            remember_ended(id);  // ended before any piece came: those to come are refused
        else
            finish(it, why, later);
    }
    run(later);
}

std::size_t BodyPieces::open_count() const
{
    std::lock_guard lock(m_mutex);
    return m_uploads.size();
}

} // namespace scribolant::shell
