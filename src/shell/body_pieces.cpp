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

} // namespace

struct BodyPieces::Upload {
    enum class Mode { Waiting, Streamed, Collected };
    Mode mode = Mode::Waiting;
    std::uint64_t size = 0;      // declared by the command; 0 while Waiting
    std::uint64_t received = 0;  // bytes of the pieces accepted
    std::uint64_t consumed = 0;  // bytes a streamed command has read
    std::deque<std::pair<std::string, PieceAnswer>> queued;
    std::string current;  // the piece a streamed command reads
    std::size_t current_at = 0;
    std::string held;  // a collected body so far
    CollectedFn done;
    std::optional<std::string> ended;
    Clock::time_point touched = Clock::now();
    std::condition_variable changed;
};

class BodyPieces::Reader final : public app::BodyStream {
public:
    Reader(BodyPieces& owner, std::shared_ptr<Upload> upload) : m_owner(owner), m_upload(std::move(upload)) {}

    std::uint64_t size() const override { return m_upload->size; }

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

BodyPieces::BodyPieces(std::chrono::milliseconds stall) : m_stall(stall) {}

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
    std::string().swap(upload.held);
    if (upload.done)
        later.push_back([done = std::move(upload.done), why] { done(Err(why)); });
    upload.done = nullptr;
    upload.changed.notify_all();
}

void BodyPieces::sweep(Clock::time_point now, Deferred& later)
{
    // A streamed upload's reader watches its own stall; the others have
    // nobody waiting on them.
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        Upload& upload = *it->second;
        if (upload.mode != Upload::Mode::Streamed && now - upload.touched >= m_stall) {
            end(upload, std::string(stalled_text), later);
            it = m_uploads.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<app::BodyStream> BodyPieces::stream(const std::string& id, std::uint64_t size)
{
    Deferred later;
    std::shared_ptr<app::BodyStream> reader;
    {
        std::lock_guard lock(m_mutex);
        sweep(Clock::now(), later);
        auto upload = find_or_open(id);
        if (upload->mode == Upload::Mode::Waiting) {
            upload->mode = Upload::Mode::Streamed;
            upload->size = size;
            upload->touched = Clock::now();
            if (upload->received > size)
                end(*upload, std::string(excess_text), later);
            reader = std::make_shared<Reader>(*this, upload);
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
        auto upload = find_or_open(id);
        if (upload->mode != Upload::Mode::Waiting) {
            later.push_back([done = std::move(done)] { done(Err(std::string(taken_text))); });
        } else {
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
                end(*upload, std::string(excess_text), later);
                m_uploads.erase(id);
            } else if (upload->received == size) {
                later.push_back([done = std::move(upload->done), body = std::move(upload->held)]() mutable {
                    done(std::move(body));
                });
                upload->done = nullptr;
                m_uploads.erase(id);
            }
        }
    }
    run(later);
}

void BodyPieces::add_piece(const std::string& id, std::uint64_t offset, std::string data, PieceAnswer answer)
{
    Deferred later;
    {
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        sweep(now, later);
        auto upload = find_or_open(id);
        Upload& u = *upload;
        const bool known = u.mode != Upload::Mode::Waiting;
        std::optional<std::string> refused = u.ended;
        if (!refused && offset != u.received)
            refused = std::string(order_text);
        else if (!refused && (data.empty() || (known && data.size() > u.size - u.received)))
            refused = std::string(excess_text);
        // Before its command only the first piece may come: the page waits
        // for a piece's answer before it sends the next.
        else if (!refused && !known && !u.queued.empty())
            refused = std::string(order_text);

        if (refused) {
            end(u, *refused, later);
            later.push_back([answer = std::move(answer), why = *refused] { answer(why); });
            m_uploads.erase(id);
        } else {
            u.received += data.size();
            u.touched = now;
            if (u.mode == Upload::Mode::Collected) {
                u.held += data;
                later.push_back([answer = std::move(answer)] { answer(std::nullopt); });
                if (u.received == u.size) {
                    later.push_back([done = std::move(u.done), body = std::move(u.held)]() mutable { done(std::move(body)); });
                    u.done = nullptr;
                    m_uploads.erase(id);
                }
            } else {
                u.queued.emplace_back(std::move(data), std::move(answer));
                u.changed.notify_all();
            }
        }
    }
    run(later);
}

void BodyPieces::close(const std::string& id)
{
    Deferred later;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_uploads.find(id);
        if (it == m_uploads.end())
            return;
        end(*it->second, std::string(answered_text), later);
        m_uploads.erase(it);
    }
    run(later);
}

std::size_t BodyPieces::open_count() const
{
    std::lock_guard lock(m_mutex);
    return m_uploads.size();
}

} // namespace scribolant::shell
