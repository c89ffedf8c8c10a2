#include "backup/backup_export.h"

#include "atomic_file/atomic_file.h"
#include "backup_crypto/backup_crypto.h"
#include "common/diag.h"
#include "common/json/json.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"

#include <minizip/zip.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>

namespace fs = std::filesystem;

namespace scribolant::backup {

// The open archive. Members go straight into the temporary file; names are
// checked here, as the writer would silently take a repeat.
struct BackupSession {
    fs::path path;
    zipFile zip = nullptr;
    std::set<std::string> names;
    std::uint64_t restore_total = 0;  // session texts plus audio, as the import counts them

    ~BackupSession()
    {
        if (zip)
            zipClose(zip, nullptr);
        std::error_code ignored;
        fs::remove(path, ignored);
    }

    // Adds one member; the error is the writer's own text.
    Status<std::string> add(const std::string& name, std::string_view bytes, bool compress)
    {
        if (names.contains(name))
            return Err_text("dubbele naam in archief: " + name);
        zip_fileinfo info{};
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
        int rc = zipOpenNewFileInZip3_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         compress ? Z_DEFLATED : 0, compress ? 6 : 0, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, /*zip64=*/0);
        if (rc != ZIP_OK)
            return Err_text("zip-fout " + std::to_string(rc));
        names.insert(name);
        rc = bytes.empty() ? ZIP_OK : zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        int closed = zipCloseFileInZip(zip);
        if (rc != ZIP_OK || closed != ZIP_OK)
            return Err_text("schrijffout " + std::to_string(rc != ZIP_OK ? rc : closed));
        return Ok{};
    }

    // Counts a member towards what the import will accept.
    Status<std::string> count(std::uint64_t size, std::uint64_t member_limit)
    {
        if (size > member_limit || restore_total + size > kTotalExtractLimit)
            return Err_text(kTooLargeToRestore);
        restore_total += size;
        return Ok{};
    }
};

BackupState::BackupState() = default;
BackupState::~BackupState() = default;

namespace {

// The writer's open and write steps fail with different prefixes; the
// duplicate check and the open belong to the first.
Status<std::string> add_member(BackupSession& session, const std::string& name, std::string_view bytes,
                               bool compress, const std::string& zip_prefix, const std::string& write_prefix)
{
    auto added = session.add(name, bytes, compress);
    if (!added) {
        const std::string& text = added.error();
        bool write_error = text.rfind("schrijffout", 0) == 0;
        return Err_text((write_error ? write_prefix : zip_prefix) + text);
    }
    return Ok{};
}

} // namespace

fs::path backup_archive_path(const fs::path& folder)
{
    return folder / ("backup-" + std::to_string(::getpid()) + ".zip.tmp");
}

Status<std::string> backup_start(BackupState& state, const fs::path& folder, std::string_view manifest_json,
                                 const std::vector<std::string>& sessions_json,
                                 const std::optional<std::string>& chunks_metadata_json)
{
    std::lock_guard lock(state.mutex);
    if (state.session || state.finishing)
        return Err_text("Er is al een backup bezig. Annuleer de huidige backup eerst.");
    if (auto made = platform::ensure_dir(folder); !made)
        return Err_text("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(made.error()));
    auto session = std::make_unique<BackupSession>();
    session->path = backup_archive_path(folder);
    {
        // 0600 and never through a link; the writer then reopens the name.
        auto created = platform::File::create_truncate(session->path);
        if (!created)
            return Err_text("Kan temp bestand niet aanmaken: " + platform::system_error_text(created.error()));
    }
    session->zip = zipOpen64(session->path.c_str(), APPEND_STATUS_CREATE);
    if (!session->zip)
        return Err_text("Kan temp bestand niet aanmaken: zip-schrijver start niet");

    if (manifest_json.size() > kTextMemberLimit)
        return Err_text(kTooLargeToRestore);
    TRY(add_member(*session, "manifest.json", manifest_json, true, "Zip fout: ", "Schrijffout manifest: "));
    for (std::size_t i = 0; i < sessions_json.size(); ++i) {
        const std::string& text = sessions_json[i];
        std::string raw = "session-" + std::to_string(i);
        if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
            const json::Node* id = parsed->find_last("sessionId");
            if (id && id->is_string())
                raw = std::string(id->string());
        }
        std::string id = platform::sanitize_id(raw);
        if (id.empty())
            continue;
        TRY(session->count(text.size(), kTextMemberLimit));
        std::string at = std::to_string(i) + ": ";
        TRY(add_member(*session, "sessions/" + id + ".json", text, true, "Zip fout sessie " + at,
                       "Schrijffout sessie " + at));
    }
    if (chunks_metadata_json) {
        if (chunks_metadata_json->size() > kTextMemberLimit)
            return Err_text(kTooLargeToRestore);
        TRY(add_member(*session, "chunks_metadata.json", *chunks_metadata_json, true, "Zip fout chunks_metadata: ",
                       "Schrijffout chunks_metadata: "));
    }
    state.session = std::move(session);
    diag::out("[Backup] Start: manifest + " + std::to_string(sessions_json.size()) + " sessies geschreven");
    return Ok{};
}

Status<std::string> backup_add_audio(BackupState& state, const std::optional<std::string>& chunk_id_header,
                                     const std::string* body)
{
    bool header_ok = chunk_id_header.has_value();
    if (header_ok)
        for (char c : *chunk_id_header)
            if (c != '\t' && (c < 32 || c > 126))
                header_ok = false;
    if (!header_ok)
        return Err_text("Ontbrekende 'chunk-id' header");
    std::string id = platform::sanitize_id(*chunk_id_header);
    if (id.empty())
        return Err_text("Chunk ID is leeg na sanitisatie");
    if (!body)
        return Err_text("Verwacht raw binary body");
    std::lock_guard lock(state.mutex);
    if (!state.session)
        return Err_text("Geen actieve backup — roep backup_start eerst aan");
    TRY(state.session->count(body->size(), kAudioMemberLimit));
    TRY(add_member(*state.session, "audio/" + id + ".pcm", *body, false, "Zip fout audio: ", "Schrijffout audio: "));
    return Ok{};
}

void backup_cancel(BackupState& state)
{
    std::unique_ptr<BackupSession> session;
    {
        std::lock_guard lock(state.mutex);
        session = std::move(state.session);
    }
    // The session's end closes the writer and removes the file.
}

Status<std::string> validate_backup_password(std::string_view password)
{
    if (password.size() > 1024)
        return Err_text("Het back-upwachtwoord is te lang.");
    std::size_t count = 0;
    bool upper = false, lower = false, digit = false, special = false;
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(password.size());
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(password.data(), at, length, c);
        ++count;
        if (c < 0)
            continue;  // not UTF-8: counts as a character, satisfies nothing
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
        digit |= c >= '0' && c <= '9';
        auto type = u_charType(c);
        bool number = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        special |= !u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !number;
    }
    if (count < 8 || !upper || !lower || !digit || !special)
        return Err_text("Het back-upwachtwoord voldoet niet aan de eisen (minimaal 8 tekens, met een hoofdletter, "
                        "kleine letter, cijfer en speciaal teken).");
    return Ok{};
}

std::string default_backup_file_name()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return std::string("scribolant-backup-") + date + ".sbbackup";
}

Result<FinishedArchive, std::string> backup_finish_archive(BackupState& state, std::string_view password,
                                                           const std::optional<std::string>& word_lists_json)
{
    TRY(validate_backup_password(password));
    std::unique_ptr<BackupSession> session;
    {
        std::lock_guard lock(state.mutex);
        session = std::move(state.session);
        if (session)
            state.finishing = true;
    }
    if (!session)
        return Err_text("Geen actieve backup");
    // On failure the archive goes first, then a new export may start.
    struct EndOnFailure {
        BackupState& state;
        std::unique_ptr<BackupSession>& session;
        bool armed = true;
        ~EndOnFailure()
        {
            if (!armed)
                return;
            session.reset();
            backup_finish_done(state);
        }
    } end_on_failure{state, session};
    if (word_lists_json) {
        if (word_lists_json->size() > kWordListsLimit)
            return Err_text(kTooLargeToRestore);
        TRY(add_member(*session, "word_lists.json", *word_lists_json, true, "Zip fout word_lists: ",
                       "Schrijffout word_lists: "));
    }
    int rc = zipClose(session->zip, nullptr);
    session->zip = nullptr;
    if (rc != ZIP_OK)
        return Err_text("Zip finalisatie mislukt: zip-fout " + std::to_string(rc));
    std::error_code ec;
    std::uint64_t size = fs::file_size(session->path, ec);
    if (ec)
        size = 0;
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
    diag::out("[Backup] Zip klaar: " + std::to_string(size) + " bytes (" + mb + " MB)");
    FinishedArchive finished{session->path, size};
    session->path.clear();  // the caller owns the file now
    end_on_failure.armed = false;
    return finished;
}

void backup_finish_done(BackupState& state)
{
    std::lock_guard lock(state.mutex);
    state.finishing = false;
}

Status<std::string> write_encrypted_backup(const fs::path& archive, const fs::path& target, std::string_view password)
{
    auto source = platform::File::open_regular_read(archive);
    if (!source)
        return Err_text("Bronbestand voor versleuteling openen mislukt: " +
                        platform::system_error_text(source.error()));
    return atomic_file::atomic_write_streamed(target, [&](platform::File& staging) -> Status<std::string> {
        backup_crypto::ByteReader reader = [&](char* buffer, std::size_t size) { return source->read_some(buffer, size); };
        auto sink = [&](std::string_view bytes) { return staging.write_all(bytes); };
        auto done = backup_crypto::encrypt_backup_stream(reader, sink, password);
        if (!done)
            return Err_text(backup_crypto::backup_crypto_error_text(done.error()));
        return Ok{};
    });
}

} // namespace scribolant::backup
