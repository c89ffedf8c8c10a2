/*
 * Keeps the bytes that may still change in memory and moves them to disk as records: four
 * big-endian length bytes, the ciphertext, then the tag. write() and seek() work on m_pending,
 * seal() cuts it into records and empties it, and reader() plays them back through a SpoolReading.
 * A record's index is not stored; both sides count from 0, so records open only in the order they
 * were sealed. Bytes not yet sealed are invisible to a reader, so the last seal() must come before
 * reader().
 */
#include "backup/detail/sealed_spool.h"

#include <algorithm>

namespace scribolant::backup::detail {

namespace {

// Plaintext bytes per record: what the reader holds at once.
constexpr std::size_t kRecordBytes = 1 << 20;

void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Exactly `size` bytes, or false (an error, or the end of the file first).
bool read_exactly(platform::File& file, char* buffer, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        auto got = file.read_some(buffer + filled, size - filled);
        if (!got || *got == 0)
            return false;
        filled += *got;
    }
    return true;
}

// The records read back one at a time; each is opened before any of its
// bytes is handed out.
struct SpoolReading {
    platform::File file;
    // Borrowed from the spool, so a reader must not be used after its SealedSpool is gone.
    const backup_crypto::BackupKey* key;
    std::uint64_t total;      // plaintext bytes the records hold
    std::uint64_t served = 0;
    std::uint64_t index = 0;
    std::string record;
    std::size_t at = 0;       // within `record`

    Result<std::size_t, std::error_code> read(char* buffer, std::size_t size)
    {
        const auto broken = std::make_error_code(std::errc::io_error);
        if (at == record.size()) {
            // The end is judged by the count, not by the end of the file: a file cut between two
            // records still fails at the next length.
            if (served == total)
                return std::size_t{0};
            char length_bytes[4];
            if (!read_exactly(file, length_bytes, sizeof length_bytes))
                return Err(broken);
            std::uint32_t length = 0;
            for (char c : length_bytes)
                length = (length << 8) | static_cast<std::uint8_t>(c);
            // Checked before the buffer is sized. A zero length would give an empty record, which
            // the caller would take for the end, and the last test keeps `served` from passing
            // `total`.
            if (length == 0 || length > kRecordBytes || length > total - served)
                return Err(broken);
            std::string sealed(length + backup_crypto::kTagSize, '\0');
            if (!read_exactly(file, sealed.data(), sealed.size()))
                return Err(broken);
            auto opened = backup_crypto::open_piece(*key, index, sealed);
            if (!opened)
                return Err(broken);
            ++index;
            served += opened->size();
            record = std::move(*opened);
            at = 0;
        }
        const std::size_t n = std::min(size, record.size() - at);
        std::copy_n(record.data() + at, n, buffer);
        at += n;
        return n;
    }
};

} // namespace

SealedSpool::SealedSpool(std::filesystem::path path, platform::File file, backup_crypto::BackupKey key)
    : m_path(std::move(path)), m_file(std::move(file)), m_key(std::move(key))
{
}

Result<std::unique_ptr<SealedSpool>, std::string> SealedSpool::create(const std::filesystem::path& path)
{
    // The key comes first, so a failing random source leaves whatever is at `path` untouched.
    auto key = backup_crypto::random_backup_key();
    if (!key)
        return Err(key.error().display());
    auto file = platform::File::create_truncate(path);
    if (!file)
        return Err(platform::user_error_text(file.error(), "backup temporary archive " + path.string()));
    return std::unique_ptr<SealedSpool>(new SealedSpool(path, std::move(*file), std::move(*key)));
}

bool SealedSpool::write(std::string_view bytes)
{
    if (m_position < m_sealed)
        return false;
    const std::size_t at = static_cast<std::size_t>(m_position - m_sealed);
    // With 1,000 bytes sealed and the position at 1,010, four bytes land at 10 to 13 of m_pending.
    // It only grows, so rewriting earlier bytes leaves the later ones in place.
    if (m_pending.size() < at + bytes.size())
        m_pending.resize(at + bytes.size(), '\0');
    std::copy(bytes.begin(), bytes.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
    m_position += bytes.size();
    return true;
}

bool SealedSpool::seek(std::uint64_t position)
{
    if (position < m_sealed || position > size())
        return false;
    m_position = position;
    return true;
}

Status<std::string> SealedSpool::seal()
{
    std::string_view rest = m_pending;
    while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, kRecordBytes);
        auto sealed = backup_crypto::seal_piece(m_key, m_records, piece);
        if (!sealed)
            return Err(sealed.error().display());
        std::string record;
        put_u32(record, static_cast<std::uint32_t>(piece.size()));
        record += *sealed;
        if (auto written = m_file.write_all(record); !written)
            return Err(platform::user_error_text(written.error(), "backup temporary archive " + m_path.string()));
        ++m_records;
        m_sealed += piece.size();
        rest.remove_prefix(piece.size());
    }
    // m_position stays put, so a writer that had gone back must seek to the new sealed size before
    // write() accepts bytes again.
    m_pending.clear();
    return Ok{};
}

backup_crypto::ByteReader SealedSpool::reader()
{
    auto reading = std::make_shared<SpoolReading>();
    reading->key = &m_key;
    reading->total = m_sealed;
    auto file = platform::File::open_regular_read(m_file.reopen_path());
    if (!file) {
        const std::error_code failed = file.error();
        // The failure surfaces at the first read, since reader() itself has no error to return.
        return [failed](char*, std::size_t) -> Result<std::size_t, std::error_code> { return Err(failed); };
    }
    reading->file = std::move(*file);
    return [reading](char* buffer, std::size_t size) { return reading->read(buffer, size); };
}

} // namespace scribolant::backup::detail
