/*
 * Opens, reads, writes, locks and syncs files through raw descriptors, with a File object owning a
 * descriptor and closing it on destruction. Failures travel back as error codes taken from errno,
 * and the text functions turn such a code into a log line plus a Dutch sentence for the user. For
 * a replacement that survives a power cut, the order is write_all, sync, rename_replace, then
 * sync_folder on the folder that holds the name.
 */
#include "platform/file.h"

#include "common/diag.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scribolant::platform {

namespace {

// Call this straight after the failing call, because a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

Result<File, std::error_code> open_with(const std::filesystem::path& path, int flags)
{
    // The 0600 mode counts only when the call creates the file; an existing file keeps its
    // permissions. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return Err(last_error());
    return File::adopt(fd, path);
}

} // namespace

std::string system_error_text(const std::error_code& error)
{
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// The technical cause goes to the log only, while the caller gets a sentence fit to show the user.
std::string user_error_text(const std::error_code& error, std::string_view context)
{
    diag::err("[Platform] " + std::string(context) + ": " + system_error_text(error));
    // The quota error is compared by number because std::errc has no name for it; to the user it
    // means the same as a full disk.
    if (error == std::errc::no_space_on_device || error.value() == EDQUOT)
        return "de schijf is vol. Maak ruimte vrij en probeer het opnieuw.";
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return "Scribolant heeft daar geen toegang. Controleer de rechten op uw gebruikersmap en probeer het opnieuw.";
    if (error == std::errc::read_only_file_system)
        return "de schijf kan alleen gelezen worden. Controleer de schijf en probeer het opnieuw.";
    if (error == std::errc::io_error)
        return "de schijf gaf een lees- of schrijffout. Controleer de schijf en probeer het opnieuw.";
    // The empty view selects the other overload and skips its logging, since this error has
    // already been logged above.
    return user_error_text(std::string_view());
}

std::string user_error_text(std::string_view detail)
{
    if (!detail.empty())
        diag::err("[Platform] " + std::string(detail));
    return "er ging iets mis met een bestand op de schijf. Probeer het opnieuw; de details staan in het "
           "diagnoselogboek.";
}

std::string user_folder_error_text(std::string_view detail)
{
    diag::err("[Platform] " + std::string(detail));
    return "de map kan niet worden gemaakt of gebruikt. Controleer of er genoeg vrije schijfruimte is en of u "
           "toegang hebt tot uw gebruikersmap, en probeer het opnieuw.";
}

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

File::File(File&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path))
{
    // Without this, both objects would close the same descriptor.
    other.m_fd = -1;
}

File& File::operator=(File&& other) noexcept
{
    // A self-move would otherwise close the descriptor and then keep using it.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

// Ownership passes to the returned File, so the caller must not close fd afterwards.
File File::adopt(int fd, std::filesystem::path path)
{
    File file;
    file.m_fd = fd;
    file.m_path = std::move(path);
    return file;
}

Result<File, std::error_code> File::create_new(const std::filesystem::path& path)
{
    // O_EXCL makes the call fail when the name already exists, even as a dangling symbolic link,
    // so an existing file is never overwritten.
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

Result<File, std::error_code> File::create_unnamed(const std::filesystem::path& folder)
{
    // O_TMPFILE makes a file without a name in this folder's file system. It disappears when its
    // last descriptor closes, unless it is given a name first. Some file systems do not support
    // this, and the open then fails.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return Err(last_error());
    return File::adopt(fd);
}

std::filesystem::path File::reopen_path() const
{
    // Descriptor 7 gives "/proc/self/fd/7". The path is valid only while this File stays open, and
    // only within this process, because another process would look in its own descriptor table.
    return "/proc/self/fd/" + std::to_string(m_fd);
}

Result<File, std::error_code> File::open_read(const std::filesystem::path& path)
{
    return open_with(path, O_RDONLY);
}

Result<File, std::error_code> File::open_append(const std::filesystem::path& path)
{
    // With O_APPEND the kernel moves to the end of the file before each write. O_NOFOLLOW refuses
    // a symbolic link in the last path component only; links in parent folders are still followed.
    return open_with(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
}

Result<File, std::error_code> File::create_truncate(const std::filesystem::path& path)
{
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Result<std::uint64_t, std::error_code> File::seek(std::int64_t offset, From from)
{
    if (m_fd < 0)
        return Err(std::make_error_code(std::errc::bad_file_descriptor));
    // The result is the new position from the start: in a 100-byte file, offset -10 from the end
    // returns 90. A target before the start is an error.
    const int whence = from == From::Start ? SEEK_SET : from == From::Current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (at < 0)
        return Err(last_error());
    return static_cast<std::uint64_t>(at);
}

Result<File, std::error_code> File::open_regular_read(const std::filesystem::path& path)
{
    // O_NONBLOCK stops the open from hanging on a named pipe that has no writer, and O_NOCTTY
    // stops a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return Err(last_error());
    // Adopting before the checks lets each early return below close the descriptor.
    File file = adopt(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Err(last_error());
    // The type is checked on the open descriptor rather than the path, so the file tested is the
    // file that gets read. A folder or pipe ends here as invalid_argument.
    if (!S_ISREG(st.st_mode))
        return Err(std::make_error_code(std::errc::invalid_argument));
    // Non-blocking mode was needed only for the open, so it is cleared while the other flags are
    // kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Err(last_error());
    return file;
}

Result<std::uint64_t, std::error_code> File::size() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return Err(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

// After this the destructor closes nothing, and closing the descriptor is up to the caller.
int File::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

Result<FileLock, FileLock::Failure> FileLock::acquire(const std::filesystem::path& path, LockMode mode)
{
    return lock_file(path, mode, true);
}

Result<FileLock, FileLock::Failure> FileLock::try_acquire(const std::filesystem::path& path, LockMode mode)
{
    return lock_file(path, mode, false);
}

Result<FileLock, FileLock::Failure> FileLock::lock_file(const std::filesystem::path& path, LockMode mode, bool wait)
{
    // The file is created when missing, and its contents are neither read nor changed; it serves
    // only as something to lock.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Err(Failure{Stage::Open, last_error()});
    File file = File::adopt(fd, path);
    const int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    // The lock belongs to the open file and lasts until it is closed, which is why the FileLock
    // keeps the File. A signal during the wait restarts the call. Without wait, a lock held
    // elsewhere returns at once as resource_unavailable_try_again, which callers can tell from a
    // real failure.
    while (::flock(fd, operation) != 0) {
        if (errno == EWOULDBLOCK)
            return Err(Failure{Stage::Lock, std::make_error_code(std::errc::resource_unavailable_try_again)});
        if (errno != EINTR)
            return Err(Failure{Stage::Lock, last_error()});
    }
    return FileLock(std::move(file));
}

std::optional<std::filesystem::file_time_type> last_write_time_no_follow(const std::filesystem::path& path)
{
    struct stat st {};
    // For a symbolic link this gives the time of the link itself. Any failure, including a missing
    // file, gives an empty result.
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const std::chrono::system_clock::time_point when(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    // The file clock may count from another epoch than the system clock, so the value has to be
    // converted.
    return std::chrono::file_clock::from_sys(when);
}

Status<std::error_code> File::write_all(std::string_view bytes)
{
    if (m_fd < 0)
        return Err(std::make_error_code(std::errc::bad_file_descriptor));
    std::size_t done = 0;
    // A write may accept only part of the data: if 4096 of 10000 bytes go through, the next round
    // offers the remaining 5904. After an error, the earlier part is already in the file.
    while (done < bytes.size()) {
        ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err(last_error());
        }
        // No progress and no error would otherwise keep the loop running forever.
        if (n == 0)
            return Err(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    return Ok{};
}

// May return fewer bytes than asked for; zero for a non-zero size means end of file.
Result<std::size_t, std::error_code> File::read_some(char* buffer, std::size_t size)
{
    if (m_fd < 0)
        return Err(std::make_error_code(std::errc::bad_file_descriptor));
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return Err(last_error());
    }
}

// Waits in slices of 100 milliseconds, so a stop request is noticed even when no data arrives. An
// empty optional means stopped, whereas a contained zero means end of data.
Result<std::optional<std::size_t>, std::error_code> File::read_some(char* buffer, std::size_t size,
                                                                   std::stop_token stop)
{
    if (m_fd < 0)
        return Err(std::make_error_code(std::errc::bad_file_descriptor));
    for (;;) {
        if (stop.stop_requested())
            return std::optional<std::size_t>();
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0)
            return Err(last_error());
        // A hang-up or error also ends the poll, and the read then reports which it was.
        return std::optional<std::size_t>(TRY(read_some(buffer, size)));
    }
}

Status<std::error_code> File::sync()
{
    if (m_fd < 0)
        return Err(std::make_error_code(std::errc::bad_file_descriptor));
    if (::fsync(m_fd) != 0)
        return Err(last_error());
    return Ok{};
}

Status<std::error_code> File::close()
{
    if (m_fd < 0)
        return Ok{};
    int fd = m_fd;
    // Cleared first so the destructor cannot close the number again after another thread has been
    // given it. A second call to close simply returns Ok.
    m_fd = -1;
    // The descriptor is gone after close(2) even when it reports an error,
    // so it is never retried.
    if (::close(fd) != 0 && errno != EINTR)
        return Err(last_error());
    return Ok{};
}

namespace {

// Sized from the file's length up front, so a large file is read in place
// with no regrowing (and no second buffer while it grows); a file that
// grows meanwhile is still read to its end.
template <typename Bytes>
Result<Bytes, std::error_code> read_all(const std::filesystem::path& path)
{
    auto file = TRY(File::open_read(path));
    Bytes bytes;
    // The size is only a hint. If it is unavailable or zero, the buffer starts empty and
    // everything arrives through extra.
    if (auto size = file.size())
        bytes.resize(static_cast<std::size_t>(*size));
    std::size_t have = 0;
    char extra[16384];
    for (;;) {
        if (have < bytes.size()) {
            std::size_t n = TRY(file.read_some(reinterpret_cast<char*>(bytes.data()) + have, bytes.size() - have));
            if (n == 0)
                break;
            have += n;
            continue;
        }
        // A full buffer does not prove the end was reached. For a 5-byte file, the first read
        // fills the buffer and this one returns zero, ending the loop.
        std::size_t n = TRY(file.read_some(extra, sizeof extra));
        if (n == 0)
            break;
        bytes.insert(bytes.end(), extra, extra + n);
        have += n;
    }
    // Cuts off the unused tail when the file turned out shorter than its reported size.
    bytes.resize(have);
    return bytes;
}

} // namespace

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path)
{
    return read_all<std::string>(path);
}

Result<std::vector<std::uint8_t>, std::error_code> read_whole_file_bytes(const std::filesystem::path& path)
{
    return read_all<std::vector<std::uint8_t>>(path);
}

Status<std::error_code> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // An existing target is replaced in one step, so readers see either the old file or the new
    // one. Both paths must be on the same file system.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Err(last_error());
    return Ok{};
}

Status<std::error_code> sync_folder(const std::filesystem::path& folder)
{
    // An empty folder, such as the parent path of a bare file name, stands for the current
    // directory.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Err(last_error());
    const bool synced = ::fsync(fd) == 0;
    // The error is saved before the close below, which could change errno.
    const std::error_code error = synced ? std::error_code() : last_error();
    ::close(fd);
    if (!synced)
        return Err(error);
    return Ok{};
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

StagingGuard::~StagingGuard()
{
    // Removes the file only if the guard is still armed. The result is ignored, as a destructor
    // has no way to return it.
    if (m_armed)
        ::unlink(m_path.c_str());
}

} // namespace scribolant::platform
