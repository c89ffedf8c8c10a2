#pragma once
// The export's temporary archive as it lies on disk: sealed. Every byte is
// encrypted (AES-256-GCM) under a random key that only this object holds
// and never writes anywhere, so the file is unreadable to everyone once the
// process ends, however it ends; only the finished export reads it back.
//
// The ZIP writer goes back to fill in a member's sizes after the member, so
// the bytes after the last seal() stay in memory, where they may be
// rewritten; seal() writes them out in sealed records. Between seal() calls
// the writer may seek anywhere at or after the sealed size.
//
// One thread at a time (the export's lock serialises its calls).

#include "backup_crypto/backup_crypto.h"
#include "common/result.h"
#include "platform/file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace scribolant::backup::detail {

class SealedSpool {
public:
    // Creates or truncates `path` (0600, never through a link). Errors here
    // and from seal() are Dutch texts for the user.
    static Result<std::unique_ptr<SealedSpool>, std::string> create(const std::filesystem::path& path);

    // Writes at the current position; fails before the sealed size.
    bool write(std::string_view bytes);
    bool seek(std::uint64_t position);
    std::uint64_t position() const { return m_position; }
    // Bytes written so far, sealed or not.
    std::uint64_t size() const { return m_sealed + m_pending.size(); }

    // Writes what is held in memory to the file.
    Status<std::string> seal();

    // Reads the sealed bytes back in order, from the start: after a final
    // seal(), the archive as written. Another reader starts again from the
    // start. A record that does not open or a file that ends early is
    // errc::io_error.
    backup_crypto::ByteReader reader();

    const std::filesystem::path& path() const { return m_path; }

private:
    SealedSpool(std::filesystem::path path, platform::File file, backup_crypto::BackupKey key);

    std::filesystem::path m_path;
    platform::File m_file;
    backup_crypto::BackupKey m_key;
    std::uint64_t m_records = 0;   // sealed so far; the next record's index
    std::uint64_t m_sealed = 0;    // plaintext bytes in those records
    std::uint64_t m_position = 0;
    std::string m_pending;         // the bytes from m_sealed on
};

} // namespace scribolant::backup::detail
