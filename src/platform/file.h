#pragma once
// Plain file handles for the code that must control exactly how a file is
// created, written and flushed (the atomic writer, the protected store).
// Every descriptor is opened close-on-exec, so no child inherits it.

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace scribolant::platform {

// "<description> (os error N)", the form the storage texts append after
// their fixed prefixes.
std::string system_error_text(const std::error_code& error);

// A failed file operation as the user reads it after an owner's Dutch
// prefix: what happened and what to do, in Dutch. The system's own text goes
// to the diagnostic log after `context` (which file, which step).
std::string user_error_text(const std::error_code& error, std::string_view context);
// The same when only the platform's own text (`detail`, logged) is known:
// for a file, and for a folder of ours that cannot be made or used.
std::string user_error_text(std::string_view detail);
std::string user_folder_error_text(std::string_view detail);

// An open file; closes itself when dropped. Move-only.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // A new file for writing, mode 0600; fails with errc::file_exists when
    // the name is taken (also by a symbolic link, which is never followed).
    // Takes the place of CreateFileW with CREATE_NEW.
    static Result<File, std::error_code> create_new(const std::filesystem::path& path);
    // A file without a name in `folder`, for reading and writing, mode 0600:
    // its data goes when its last handle closes, even when the process is
    // killed. Fails (errc::operation_not_supported or the like) where the
    // file system cannot make one.
    static Result<File, std::error_code> create_unnamed(const std::filesystem::path& folder);
    // An existing file for reading.
    static Result<File, std::error_code> open_read(const std::filesystem::path& path);
    // An existing regular file for reading. Opened without blocking, so a
    // FIFO or a device never holds the caller; anything but a regular file
    // fails with errc::invalid_argument ("not a regular file").
    static Result<File, std::error_code> open_regular_read(const std::filesystem::path& path);
    // Its size in bytes (fstat).
    Result<std::uint64_t, std::error_code> size() const;
    // For appending, created (mode 0600) when missing; existing bytes stay.
    // A symbolic link at the path is refused, never followed.
    static Result<File, std::error_code> open_append(const std::filesystem::path& path);
    // For writing from empty: created (mode 0600) or truncated. A symbolic
    // link at the path is refused, never followed.
    static Result<File, std::error_code> create_truncate(const std::filesystem::path& path);

    bool is_open() const { return m_fd >= 0; }
    const std::filesystem::path& path() const { return m_path; }
    // A path that opens this very file anew (with its own position) while
    // this handle is open, also when the file has no name; for libraries
    // that take a path.
    std::filesystem::path reopen_path() const;

    // Writes every byte: short writes are continued, interrupted ones
    // retried, a write that moves nothing fails.
    Status<std::error_code> write_all(std::string_view bytes);
    // Up to `size` bytes; 0 at the end of the file.
    Result<std::size_t, std::error_code> read_some(char* buffer, std::size_t size);
    // Moves the file position (lseek); answers the new position. A position
    // beyond the end is allowed; one past the largest signed 64-bit offset
    // fails with errc::invalid_argument.
    enum class From { Start, Current, End };
    Result<std::uint64_t, std::error_code> seek(std::int64_t offset, From from = From::Start);
    // As read_some, but nullopt once `stop` is requested while no bytes
    // have come (it is looked at every 100 ms): for pipes whose writer may
    // outlive the reader's interest.
    Result<std::optional<std::size_t>, std::error_code> read_some(char* buffer, std::size_t size,
                                                                  std::stop_token stop);
    // To the disk (fsync), like FlushFileBuffers.
    Status<std::error_code> sync();
    // Closing can report a late write error; a closed File does nothing.
    Status<std::error_code> close();

    // Takes over a descriptor (platform-internal use).
    static File adopt(int fd, std::filesystem::path path = {});
    int native_handle() const { return m_fd; }
    // Gives the descriptor away (to a library that closes it); the File is
    // then closed.
    int release();

private:
    int m_fd = -1;
    std::filesystem::path m_path;
};

// A lock on a whole lock file (LockFileEx over the largest length
// elsewhere): shared locks admit each other, an exclusive one admits nobody.
// The file is created when missing and never truncated; the lock binds this
// open file, so two locks of one process exclude each other as two processes
// do. Released when dropped. Move-only.
enum class LockMode { Shared, Exclusive };

class FileLock {
public:
    enum class Stage { Open, Lock };
    struct Failure {
        Stage stage;
        std::error_code error;
    };
    // Waits without a time limit while a conflicting holder has the lock.
    static Result<FileLock, Failure> acquire(const std::filesystem::path& path, LockMode mode);
    // Does not wait: a conflicting holder fails it at once, at Stage::Lock
    // with errc::resource_unavailable_try_again.
    static Result<FileLock, Failure> try_acquire(const std::filesystem::path& path, LockMode mode);

private:
    explicit FileLock(File file) : m_file(std::move(file)) {}
    static Result<FileLock, Failure> lock_file(const std::filesystem::path& path, LockMode mode, bool wait);
    File m_file;
};

// The entry's own last-modification time (lstat: a symbolic link is not
// followed); nothing when it cannot be read.
std::optional<std::filesystem::file_time_type> last_write_time_no_follow(const std::filesystem::path& path);

// The whole file; errors as the system reports them.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);
// The same as bytes, for callers that keep them as such (no second copy).
Result<std::vector<std::uint8_t>, std::error_code> read_whole_file_bytes(const std::filesystem::path& path);

// Replaces `to` by `from` in one step (rename(2); MoveFileExW with
// MOVEFILE_REPLACE_EXISTING elsewhere).
Status<std::error_code> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a rename or a new name in `folder` survive a power loss (fsync of
// the folder itself).
Status<std::error_code> sync_folder(const std::filesystem::path& folder);

// This process's id (GetCurrentProcessId).
std::uint32_t current_pid();

// Deletes a staging file when the write that made it does not reach its
// rename. The writer closes its handle first, then lets the guard act;
// disarm() right after the successful rename. Errors of the deletion are
// ignored: the start-up sweep removes what is left.
class StagingGuard {
public:
    explicit StagingGuard(std::filesystem::path path) : m_path(std::move(path)) {}
    ~StagingGuard();
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;
    void disarm() { m_armed = false; }

private:
    std::filesystem::path m_path;
    bool m_armed = true;
};

} // namespace scribolant::platform
