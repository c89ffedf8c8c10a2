#pragma once
// Raw bodies the window's page sends in pieces.
//
// The window's engine cannot hand the core a request body made from a file
// or a Blob (it crashes reading one), and it holds every other body whole in
// memory. So the page sends a large raw body as a command request without a
// body that names an upload (the id and length headers below), then posts
// the body's pieces in order, each with the upload's id and its offset. A
// piece is answered once the command has taken it, so a streamed command
// holds at most the piece it reads and the ones queued behind it; a command
// that takes its bytes whole gets them when the last piece is in. Either
// side may arrive first, and two pieces on their way at once may arrive
// swapped: the later one waits for the one before it. An upload that nobody
// moves on for the stall time ends: its reader gets an error and its pieces
// are refused; so does one whose page says it stopped sending.
//
// A streamed command's request may name headers that come after the body
// (body_trailer_header, names separated by commas): the page computes them
// as it sends (a digest of the body) and sends them with the last piece, as
// trailer_header_prefix + name. The reader has them once it has read the
// whole body.
//
// Thread-safe; nothing here blocks except BodyStream::read.

#include "app/router.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::shell {

// Request headers (lower-case, as the transport hands them over).
inline constexpr std::string_view body_id_header = "scribolant-body-id";
inline constexpr std::string_view body_length_header = "scribolant-body-length";
inline constexpr std::string_view piece_of_header = "scribolant-piece-of";
inline constexpr std::string_view piece_offset_header = "scribolant-piece-offset";
inline constexpr std::string_view body_trailer_header = "scribolant-body-trailer";
inline constexpr std::string_view trailer_header_prefix = "scribolant-trailer-";
// A request with the piece header and this one, without a body: the page
// stopped making the body (its source failed) and sends no more of it.
inline constexpr std::string_view body_abandoned_header = "scribolant-body-abandoned";

// Called once per piece: no error when the command took the piece, else why
// it was refused.
using PieceAnswer = std::function<void(std::optional<std::string> error)>;
// Called once with a collected body, or why it could not be collected.
using CollectedFn = std::function<void(Result<std::string, std::string>)>;

// What the page may have open at once. Past a bound a new upload or an
// early piece is refused at once (busy_text), so that a page script cannot
// hold the core's memory and threads with uploads it never finishes.
struct PieceLimits {
    // Uploads a command reads or collects; each streamed one holds a thread.
    std::size_t open_uploads = 16;
    // Declared sizes of the bodies being collected whole, summed.
    std::uint64_t collected_bytes = 256ull * 1024 * 1024;
    // Pieces that came before their command, held unanswered until it comes.
    std::size_t early_pieces = 16;
    std::uint64_t early_bytes = 64ull * 1024 * 1024;
    // Ids of answered uploads kept, so that their late pieces are refused at
    // once instead of waiting for a command that never comes.
    std::size_t answered_ids = 4096;
    // The longest id taken, in bytes. The page names an upload with 32 hex
    // digits; a longer id is refused at once (id_too_long_text), so that the
    // ids kept above stay small whatever a page script sends.
    std::size_t id_bytes = 64;
    // Headers after the body: at most this many named, each value at most
    // trailer_bytes long.
    std::size_t trailers = 4;
    std::size_t trailer_bytes = 256;
};

// Why an upload or a piece with an overlong id was refused.
inline constexpr std::string_view id_too_long_text = "de naam van deze gegevens is te lang";

// Why an upload or a piece was refused for the bounds above.
inline constexpr std::string_view busy_text = "er worden al te veel gegevens tegelijk ontvangen";

class BodyPieces {
public:
    explicit BodyPieces(std::chrono::milliseconds stall = std::chrono::seconds(60), PieceLimits limits = {});
    ~BodyPieces();
    BodyPieces(const BodyPieces&) = delete;
    BodyPieces& operator=(const BodyPieces&) = delete;

    // The body of upload `id` (`size` bytes) for a command that reads it as
    // it arrives; why not when the id is already taken by a command (or was,
    // and has answered) or too many uploads are open.
    // `trailers` names the headers the page sends after the body.
    Result<std::shared_ptr<app::BodyStream>, std::string> stream(const std::string& id, std::uint64_t size,
                                                                 std::vector<std::string> trailers = {});
    // The body of upload `id` collected whole; `done` runs on the thread
    // that adds the last piece (or this one), or with an error when the
    // upload ends short or cannot be taken (as stream()).
    void collect(const std::string& id, std::uint64_t size, CollectedFn done);
    // One piece of upload `id`, starting at `offset`, with the headers that
    // come after the body when it is the last.
    void add_piece(const std::string& id, std::uint64_t offset, std::string data, PieceAnswer answer,
                   std::map<std::string, std::string> trailers = {});
    // The command has answered: the upload ends and pieces still to come are
    // refused.
    void close(const std::string& id);
    // The page stopped sending upload `id`: its command reads an error at
    // once instead of waiting out the stall time.
    void abandon(const std::string& id);

    // Uploads still open, early pieces' uploads included (tests).
    std::size_t open_count() const;

private:
    struct Upload;
    class Reader;
    using Clock = std::chrono::steady_clock;

    using Deferred = std::vector<std::function<void()>>;

    // With m_mutex held; what calls back out goes into `later`.
    std::shared_ptr<Upload> find_or_open(const std::string& id);
    void sweep(Clock::time_point now, Deferred& later);
    void end(Upload& upload, const std::string& why, Deferred& later);
    // Why a command cannot take upload `id` now, or nothing (it may).
    std::optional<std::string> refuse_command(const std::string& id, std::uint64_t collected_size) const;
    // A command refused the upload: it ends, and its pieces are refused.
    void drop_refused(const std::string& id, const std::string& why, Deferred& later);
    // Ends the upload and forgets it; its later pieces are refused at once.
    void finish(std::map<std::string, std::shared_ptr<Upload>>::iterator it, const std::string& why,
                Deferred& later);
    void forget(std::map<std::string, std::shared_ptr<Upload>>::iterator it);
    // Takes the piece that goes on where the body is, then any held ahead
    // that follow it.
    void take(std::map<std::string, std::shared_ptr<Upload>>::iterator it, std::string data, PieceAnswer answer,
              std::map<std::string, std::string> trailers, Clock::time_point now, Deferred& later);
    void end_by_id(const std::string& id, const std::string& why);
    void remember_ended(const std::string& id);
    struct Usage {
        std::size_t with_command = 0;
        std::uint64_t collected_bytes = 0;  // declared
        std::size_t early_pieces = 0;
        std::uint64_t early_bytes = 0;
    };
    Usage usage() const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Upload>> m_uploads;
    std::set<std::string> m_ended;            // ids of uploads that have ended
    std::deque<std::string> m_ended_order;    // oldest first, to keep the set bounded
    std::chrono::milliseconds m_stall;
    PieceLimits m_limits;
};

} // namespace scribolant::shell
