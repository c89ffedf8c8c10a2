#pragma once
// The one WAV export slot and the export's error kinds.
//
// WavExportState is the managed state: one mutex over one slot. The slot is
// Idle, Reserved (a start holds it while the save dialog is open and the part
// file is prepared), Active (a session takes blocks) or Finishing (the finish
// step owns the session and writes the header and renames). Every state but
// Idle carries the export id that owns it.

#include "common/buffered_writer.h"
#include "common/result.h"
#include "platform/file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace scribolant::wav_export {

enum class WavExportError {
    WriteFailed,
    DiskFull,
    TooLong,
    IncompleteData,
    NoActiveExport,
    AlreadyExporting,
    NoData,
    BadSampleRate,
    OutOfSync,
};

// The Dutch sentence the command rejects with.
std::string wav_export_error_message(WavExportError error);

// DiskFull when the system reports a full device (or an exhausted quota),
// WriteFailed otherwise.
WavExportError classify_io_error(const std::error_code& error);

// The part file as an export writes it. A seam: tests put a file there that
// fails as a full disk would.
class PartFile {
public:
    virtual ~PartFile() = default;
    virtual Status<std::error_code> write(std::string_view bytes) = 0;
    // Moves the write position back to the first byte.
    virtual Status<std::error_code> rewind() = 0;
    virtual Status<std::error_code> sync() = 0;
    virtual Status<std::error_code> close() = 0;
};

// A plain file created new (never over an existing name or a link).
Result<std::unique_ptr<PartFile>, std::error_code> create_part_file_on_disk(const std::filesystem::path& path);

// The export between its start and its finish. Dropping it writes out what
// is buffered (errors ignored), closes the file and, unless the finish
// disarmed the guard, deletes the part file.
class WavExportSession {
public:
    static constexpr std::size_t write_buffer_bytes = 8192;

    WavExportSession(std::unique_ptr<PartFile> file, std::filesystem::path part_path,
                     std::filesystem::path final_path);
    ~WavExportSession();
    WavExportSession(const WavExportSession&) = delete;
    WavExportSession& operator=(const WavExportSession&) = delete;

    BufferedWriter& writer() { return m_writer; }
    PartFile& file() { return *m_file; }
    void disarm() { m_guard.disarm(); }

    std::uint64_t data_bytes = 0;    // PCM bytes appended, never above max_export_data_bytes
    std::uint64_t append_count = 0;  // blocks accepted
    const std::filesystem::path part_path;
    const std::filesystem::path final_path;  // as chosen in the dialog

private:
    platform::StagingGuard m_guard;  // destroyed last: deletes the closed part file
    std::unique_ptr<PartFile> m_file;
    BufferedWriter m_writer;
};

struct WavExportSlot {
    enum class State { Idle, Reserved, Active, Finishing };
    State state = State::Idle;
    std::uint64_t export_id = 0;                // meaningful unless Idle
    std::unique_ptr<WavExportSession> session;  // Active only
    std::filesystem::path finishing_part;       // Finishing only

    bool holds(std::uint64_t id) const { return state != State::Idle && export_id == id; }
    // Back to Idle; what the slot held is handed to the caller to discard
    // (outside the lock, when it likes).
    std::unique_ptr<WavExportSession> clear();
};

struct WavExportState {
    std::mutex mutex;
    WavExportSlot slot;
};

} // namespace scribolant::wav_export
