#pragma once
// Raw bodies the window's page sends in pieces.
//
// The window's engine cannot hand the core a request body made from a file
// or a Blob (it crashes reading one), and it holds every other body whole in
// memory. So the page sends a large raw body as a command request without a
// body that names an upload (the id and length headers below), then posts
// the body's pieces in order, each with the upload's id and its offset. A
// piece is answered once the command has taken it, so a streamed command
// holds at most the piece it reads and the one queued behind it; a command
// that takes its bytes whole gets them when the last piece is in. Either
// side may arrive first. An upload that nobody moves on for the stall time
// ends: its reader gets an error and its pieces are refused.
//
// Thread-safe; nothing here blocks except BodyStream::read.

#include "app/router.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::shell {

// Request headers (lower-case, as the transport hands them over).
inline constexpr std::string_view body_id_header = "scribolant-body-id";
inline constexpr std::string_view body_length_header = "scribolant-body-length";
inline constexpr std::string_view piece_of_header = "scribolant-piece-of";
inline constexpr std::string_view piece_offset_header = "scribolant-piece-offset";

// Called once per piece: no error when the command took the piece, else why
// it was refused.
using PieceAnswer = std::function<void(std::optional<std::string> error)>;
// Called once with a collected body, or why it could not be collected.
using CollectedFn = std::function<void(Result<std::string, std::string>)>;

class BodyPieces {
public:
    explicit BodyPieces(std::chrono::milliseconds stall = std::chrono::seconds(60));
    ~BodyPieces();
    BodyPieces(const BodyPieces&) = delete;
    BodyPieces& operator=(const BodyPieces&) = delete;

    // The body of upload `id` (`size` bytes) for a command that reads it as
    // it arrives. Null when the id is already taken by a command.
    std::shared_ptr<app::BodyStream> stream(const std::string& id, std::uint64_t size);
    // The body of upload `id` collected whole; `done` runs on the thread
    // that adds the last piece (or this one), or with an error when the
    // upload ends short.
    void collect(const std::string& id, std::uint64_t size, CollectedFn done);
    // One piece of upload `id`, starting at `offset`.
    void add_piece(const std::string& id, std::uint64_t offset, std::string data, PieceAnswer answer);
    // The command has answered: the upload ends and pieces still to come are
    // refused.
    void close(const std::string& id);

    // Uploads still open (tests).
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

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Upload>> m_uploads;
    std::chrono::milliseconds m_stall;
};

} // namespace scribolant::shell
