/*
 * Builds a backup as a zip in a sealed temporary file and then writes it, encrypted with the
 * user's password, to the chosen target. backup_start opens the archive and stores the texts,
 * backup_add_audio appends recordings, and backup_finish_archive closes it and hands it over as a
 * FinishedArchive for write_encrypted_backup. BackupState holds the one open session under its
 * mutex; its finishing flag keeps a new export out from the moment the session is taken until
 * backup_finish_done. Members are held to the limits of the import. cleanup_abandoned_exports
 * removes what killed processes left behind, recognised by the process id in the file names.
 */
#include "backup/backup_export.h"

#include "atomic_file/atomic_file.h"
#include "backup/detail/sealed_spool.h"
#include "backup_crypto/backup_crypto.h"
#include "common/decimal.h"
#include "common/diag.h"
#include "common/json/json.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "platform/process_probe.h"

#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <ctime>
#include <set>

namespace fs = std::filesystem;

namespace scribolant::backup {

namespace {

// minizip's file functions over the sealed spool: the stream is the spool.
// The writer never reads; a short write is its failure.
voidpf ZCALLBACK spool_open(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK spool_read(voidpf, voidpf, void*, uLong) { return 0; }
// All or nothing: minizip compares the returned count with the size it asked for, so 0 makes the
// write fail.
uLong ZCALLBACK spool_write(voidpf, voidpf stream, const void* buffer, uLong size)
{
    auto* spool = static_cast<detail::SealedSpool*>(stream);
    return spool->write(std::string_view(static_cast<const char*>(buffer), size)) ? size : 0;
}
ZPOS64_T ZCALLBACK spool_tell(voidpf, voidpf stream) { return static_cast<detail::SealedSpool*>(stream)->position(); }
long ZCALLBACK spool_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* spool = static_cast<detail::SealedSpool*>(stream);
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR)
        base = spool->position();
    else if (origin == ZLIB_FILEFUNC_SEEK_END)
        base = spool->size();
    // The offset type is unsigned; the sum is the absolute position in the spool. minizip takes 0
    // as success and anything else as failure.
    return spool->seek(base + offset) ? 0 : -1;
}
int ZCALLBACK spool_close(voidpf, voidpf) { return 0; }
int ZCALLBACK spool_error(voidpf, voidpf) { return 0; }

zipFile open_zip_on(detail::SealedSpool& spool)
{
    // The spool is passed as the opaque value and spool_open returns it as the stream, so the path
    // is not opened a second time. minizip copies this table, which may therefore be a local, but
    // it keeps the spool's address.
    zlib_filefunc64_def functions{spool_open, spool_read, spool_write, spool_tell,
                                  spool_seek, spool_close, spool_error, &spool};
    return zipOpen2_64(spool.path().c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

// The open archive. Members reach the temporary file only sealed, one
// whole member at a time; names are checked here, as the writer would
// silently take a repeat.
struct BackupSession {
    // minizip holds the raw address while the zip is open. The spool lives on the heap, so moving
    // the session between owners does not move it.
    std::unique_ptr<detail::SealedSpool> spool;
    // Null before opening and again after closing, so the destructor cannot close it twice.
    zipFile zip = nullptr;
    std::set<std::string> names;
    std::uint64_t restore_total = 0;  // session texts plus audio, as the import counts them

    ~BackupSession()
    {
        // Closing still writes the zip's directory through the spool, so it has to come before the
        // spool and its file go away.
        if (zip)
            zipClose(zip, nullptr);
        if (spool)
            remove_quietly(spool->path());
    }

    enum class Step { Open, Write };
    struct AddError {
        Step step;
        std::string text;  // the writer's own
    };

    // Writes one complete member. The step in the error tells add_member which prefix to use: Open
    // covers a repeated name and the member's header, Write covers the data, the closing and the
    // sealing.
    Status<AddError> add(const std::string& name, std::string_view bytes, bool compress)
    {
        if (names.contains(name))
            return Err(AddError{Step::Open, "dubbele naam in archief: " + name});
        zip_fileinfo info{};
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        // tm_year counts from 1900, so 124 becomes 2024. The month stays zero-based, which is what
        // minizip expects.
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
        // Negative window bits give raw deflate, as zip members carry no zlib header. With zip64
        // off the sizes are 32-bit fields, so a member must stay under 4 GiB.
        int rc = zipOpenNewFileInZip3_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         compress ? Z_DEFLATED : 0, compress ? 6 : 0, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, /*zip64=*/0);
        if (rc != ZIP_OK)
            return Err(AddError{Step::Open, "zip-fout " + std::to_string(rc)});
        // The name is taken as soon as the member is open, so it stays refused even when the write
        // below fails.
        names.insert(name);
        rc = bytes.empty() ? ZIP_OK : zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        // Closed even after a failed write, so the archive is not left with an open member. The
        // error reported is the first one, from the write if that failed.
        int closed = zipCloseFileInZip(zip);
        if (rc != ZIP_OK || closed != ZIP_OK)
            return Err(AddError{Step::Write, "schrijffout " + std::to_string(rc != ZIP_OK ? rc : closed)});
        // The member is whole: the writer will not come back to it.
        if (auto sealed = spool->seal(); !sealed)
            return Err(AddError{Step::Write, std::move(sealed).error()});
        return Ok{};
    }

    // Counts a member towards what the import will accept.
    Status<std::string> count(std::uint64_t size, std::uint64_t member_limit)
    {
        // The single size is tested first, which keeps the sum small. With a total of 90 and a
        // limit of 100, a member of 10 still fits and one of 11 is refused, leaving the total at
        // 90.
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
    // The caller must hold the only access to the session: either the state's lock, or a session
    // already moved out of the state.
    auto added = session.add(name, bytes, compress);
    if (!added) {
        const auto& failure = added.error();
        return Err_text((failure.step == BackupSession::Step::Write ? write_prefix : zip_prefix) + failure.text);
    }
    return Ok{};
}

} // namespace

// Marks error texts that come from the staging writer, so that write_encrypted_backup can tell
// them from the encryption's texts.
constexpr std::string_view kAtomicFilePrefix = "atomic_file: ";

// Process 4321 gets "backup-4321.zip.tmp". The name is the same for each export of one process, so
// two must not overlap; cleanup_abandoned_exports parses this exact form.
fs::path backup_archive_path(const fs::path& folder)
{
    return folder / ("backup-" + std::to_string(platform::current_pid()) + ".zip.tmp");
}

Status<std::string> backup_start(BackupState& state, const fs::path& folder, std::string_view manifest_json,
                                 const std::vector<std::string>& sessions_json,
                                 const std::optional<std::string>& chunks_metadata_json)
{
    std::lock_guard lock(state.mutex);
    // An archive being finished still uses the same temporary path, so it blocks a new start just
    // as an open session does.
    if (state.session || state.finishing)
        return Err_text("Er is al een back-up bezig. Annuleer de huidige back-up eerst.");
    if (auto made = platform::ensure_dir(folder); !made)
        return Err_text("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(made.error()));
    // Kept local until everything is written. An early return destroys it, which closes the zip
    // and removes the file, and the state stays without a session.
    auto session = std::make_unique<BackupSession>();
    auto spool = detail::SealedSpool::create(backup_archive_path(folder));
    if (!spool)
        return Err_text("Kan temp bestand niet aanmaken: " + spool.error());
    session->spool = std::move(*spool);
    session->zip = open_zip_on(*session->spool);
    if (!session->zip)
        return Err_text("Kan temp bestand niet aanmaken: zip-schrijver start niet");

    if (manifest_json.size() > kTextMemberLimit)
        return Err_text(kTooLargeToRestore);
    TRY(add_member(*session, "manifest.json", manifest_json, true, "Zip fout: ", "Schrijffout manifest: "));
    for (std::size_t i = 0; i < sessions_json.size(); ++i) {
        const std::string& text = sessions_json[i];
        // The position names a session whose text is no JSON object or has no string "sessionId":
        // the third one becomes "session-2". With a repeated key the last value counts.
        std::string raw = "session-" + std::to_string(i);
        if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
            const json::Node* id = parsed->find_last("sessionId");
            if (id && id->is_string())
                raw = std::string(id->string());
        }
        std::string id = platform::sanitize_id(raw);
        // An id with nothing left after sanitising cannot name a file, so that session is skipped
        // without failing the export or counting towards the total.
        if (id.empty())
            continue;
        // Counted before writing, so a text that the import would refuse never enters the archive.
        // Manifest and chunk metadata have only their own limit and stay out of the total.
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
    // Held through counting and writing, because a zip can have only one member open at a time.
    std::lock_guard lock(state.mutex);
    // Also the answer once finishing has begun, since the session has then left the state.
    if (!state.session)
        return Err_text("Geen actieve back-up — roep backup_start eerst aan");
    TRY(state.session->count(body->size(), kAudioMemberLimit));
    TRY(add_member(*state.session, "audio/" + id + ".pcm", *body, false, "Zip fout audio: ", "Schrijffout audio: "));
    return Ok{};
}

void backup_cancel(BackupState& state)
{
    std::unique_ptr<BackupSession> session;
    {
        std::lock_guard lock(state.mutex);
        // Without a session this moves a null pointer and nothing happens. An export that is
        // already finishing is not affected, as its session is no longer here.
        session = std::move(state.session);
    }
    // The session's end closes the writer and removes the file.
}

Status<std::string> validate_backup_password(std::string_view password)
{
    // The limit is in bytes and also guarantees that the length fits ICU's 32-bit index below.
    if (password.size() > 1024)
        return Err_text("Het back-upwachtwoord is te lang.");
    std::size_t count = 0;
    bool upper = false, lower = false, digit = false, special = false;
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(password.size());
    while (at < length) {
        UChar32 c = 0;
        // Advances past one character, or past one malformed sequence with a negative c, so the
        // loop always ends. The count is in characters: "é" takes two bytes and counts once.
        U8_NEXT(password.data(), at, length, c);
        ++count;
        if (c < 0)
            continue;  // not UTF-8: counts as a character, satisfies nothing
        // Only ASCII satisfies these three. An "É" adds to the count but is neither a capital here
        // nor, being alphabetic, a special character.
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
        digit |= c >= '0' && c <= '9';
        auto type = u_charType(c);
        bool number = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        // Anything neither alphabetic nor numeric is special, a space included. "Abcdef1!" passes
        // with 8 characters; "Abcdefg1" fails for want of a special one.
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
    // The ten characters of a date such as "2024-03-09" and the terminator fit in 16 bytes.
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return std::string("scribolant-backup-") + date + ".sbbackup";
}

Result<FinishedArchive, std::string> backup_finish_archive(BackupState& state, std::string_view password,
                                                           const std::optional<std::string>& word_lists_json)
{
    // Checked before the session is taken, so after a refused password the export is still open
    // for another try.
    TRY(validate_backup_password(password));
    std::unique_ptr<BackupSession> session;
    {
        std::lock_guard lock(state.mutex);
        session = std::move(state.session);
        // Set under the same lock that empties the session; otherwise a new start could slip in
        // between and reuse the temporary path.
        if (session)
            state.finishing = true;
    }
    if (!session)
        return Err_text("Geen actieve back-up");
    // On failure the archive goes first, then a new export may start.
    struct EndOnFailure {
        BackupState& state;
        std::unique_ptr<BackupSession>& session;
        bool armed = true;
        // Declared after the session, so it runs while the session pointer still exists, on each
        // return before it is disarmed.
        ~EndOnFailure()
        {
            if (!armed)
                return;
            // Clearing the flag first would let a new export create its file at the same path,
            // which this would then delete.
            session.reset();
            backup_finish_done(state);
        }
    } end_on_failure{state, session};
    // Word lists arrive only at the end and have a limit of their own, outside the restore total.
    if (word_lists_json) {
        if (word_lists_json->size() > kWordListsLimit)
            return Err_text(kTooLargeToRestore);
        TRY(add_member(*session, "word_lists.json", *word_lists_json, true, "Zip fout word_lists: ",
                       "Schrijffout word_lists: "));
    }
    int rc = zipClose(session->zip, nullptr);
    // zipClose frees its handle even when it reports an error, so the pointer is cleared before
    // the result is looked at.
    session->zip = nullptr;
    if (rc != ZIP_OK)
        return Err_text("Zip finalisatie mislukt: zip-fout " + std::to_string(rc));
    // Closing has just added the zip's directory behind the last member; this seals that
    // remainder.
    if (auto sealed = session->spool->seal(); !sealed)
        return Err_text("Zip finalisatie mislukt: " + sealed.error());
    const std::uint64_t size = session->spool->size();
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
    diag::out("[Backup] Zip klaar: " + std::to_string(size) + " bytes (" + mb + " MB)");
    // From here the returned archive owns the file. The finishing flag stays set on success, so
    // the caller has to call backup_finish_done before another export can start.
    end_on_failure.armed = false;
    return FinishedArchive(std::move(session->spool));
}

FinishedArchive::FinishedArchive(std::unique_ptr<detail::SealedSpool> spool) : m_spool(std::move(spool)) {}
// The moved-from object keeps a null spool, so its destructor does not remove the file that now
// belongs to the new owner.
FinishedArchive::FinishedArchive(FinishedArchive&&) noexcept = default;
FinishedArchive::~FinishedArchive() { discard(); }

void FinishedArchive::discard()
{
    // The path is read from the spool, so the removal has to precede the reset. A second call
    // finds no spool and does nothing.
    if (m_spool)
        remove_quietly(m_spool->path());
    m_spool.reset();
}

fs::path FinishedArchive::path() const { return m_spool ? m_spool->path() : fs::path(); }

std::uint64_t FinishedArchive::size() const { return m_spool ? m_spool->size() : 0; }

void backup_finish_done(BackupState& state)
{
    std::lock_guard lock(state.mutex);
    state.finishing = false;
}

namespace {

std::string export_record_name(std::uint32_t pid) { return "export-" + std::to_string(pid) + ".target"; }

// The pid in "<prefix><digits><suffix>"; nothing for any other name.
std::optional<std::uint32_t> pid_in_name(std::string_view name, std::string_view prefix, std::string_view suffix)
{
    // The strict length test demands at least one character between the two parts:
    // "export-4321.target" yields 4321, "export-.target" nothing.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    // Names written here never carry a sign, so "+12" is turned away before the number is parsed.
    if (name.front() == '+')
        return std::nullopt;
    return parse_decimal_u32(name);
}

// The current process counts as alive without asking, so its own files are left alone. A reused
// process id only delays the removal until that process ends.
bool is_abandoned(std::uint32_t pid) { return pid != platform::current_pid() && !platform::is_process_running(pid); }

bool is_plain_file(const fs::path& path)
{
    std::error_code ec;
    // Looks at the entry itself without following links, so a symbolic link is not a plain file
    // and is left in place.
    return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

// Removes the staging files `pid` left beside `target`: "<name>.tmp-<pid>-<n>".
void remove_staging_files_of(const fs::path& target, std::uint32_t pid)
{
    // The dash after the process id keeps 12 from matching the files of 123.
    const std::string prefix = target.filename().string() + ".tmp-" + std::to_string(pid) + "-";
    std::error_code ec;
    // A folder that is gone or unreadable sets the error and ends the loop at once, so nothing is
    // removed.
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size())
            continue;
        const std::string_view counter = std::string_view(name).substr(prefix.size());
        // What follows the prefix must be digits throughout: "x.sbbackup.tmp-4321-0" goes,
        // "x.sbbackup.tmp-4321-old" stays.
        if (counter.find_first_not_of("0123456789") == std::string_view::npos && is_plain_file(it->path()))
            remove_quietly(it->path());
    }
}

} // namespace

Status<std::string> write_encrypted_backup(const FinishedArchive& archive, const fs::path& target,
                                           std::string_view password, const fs::path& records)
{
    if (!archive.m_spool)
        return Err_text("Geen actieve back-up");
    // The staging file beside the target holds the encrypted backup until
    // the rename; the record lets the next start remove it should this
    // process be killed first. Without a record the export still goes on.
    const fs::path record = records / export_record_name(platform::current_pid());
    bool recorded = false;
    // The next start may have another working directory, so a relative path in a record would
    // point elsewhere.
    if (!target.is_absolute()) {
        diag::err("[Backup] Not recording a relative target: " + target.string());
    } else if (auto noted = atomic_file::atomic_write(record, target.string()); !noted) {
        diag::err("[Backup] Cannot record the export's target: " + noted.error());
    } else {
        recorded = true;
    }
    auto written = write_encrypted_backup(archive.m_spool->reader(), target, password);
    // Done after failure as well as success, but only if this call wrote the record.
    if (recorded)
        remove_quietly(record);
    return written;
}

void cleanup_abandoned_exports(const fs::path& temp_folder, const fs::path& records)
{
    std::error_code ec;
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = pid_in_name(it->path().filename().string(), "export-", ".target");
        if (!pid || !is_abandoned(*pid) || !is_plain_file(it->path()))
            continue;
        auto text = platform::read_whole_file(it->path());
        // A record that is unreadable or longer than 4096 bytes is not followed, only removed.
        if (text && text->size() <= 4096) {
            const fs::path target(*text);
            // The folder to search and the name prefix both come from this path, so it must be
            // absolute and end in a file name.
            if (target.is_absolute() && target.has_filename())
                remove_staging_files_of(target, *pid);
        }
        // Removed after the staging files, so that a cleanup broken off halfway can be repeated
        // from the record at the next start.
        remove_quietly(it->path());
    }
    // The records are themselves written through the atomic writer, which can leave staging files
    // of its own in this folder.
    atomic_file::cleanup_abandoned_staging_files(records);
    for (fs::directory_iterator it(temp_folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = pid_in_name(it->path().filename().string(), "backup-", ".zip.tmp");
        if (pid && is_abandoned(*pid) && is_plain_file(it->path()))
            remove_quietly(it->path());
    }
}

Status<std::string> write_encrypted_backup(const backup_crypto::ByteReader& archive, const fs::path& target,
                                           std::string_view password)
{
    // The encryption reads the archive piece by piece and passes its output to the staging file,
    // so the whole backup is never gathered in memory here.
    auto written = atomic_file::atomic_write_streamed(target, [&](platform::File& staging) -> Status<std::string> {
        auto sink = [&](std::string_view bytes) { return staging.write_all(bytes); };
        auto done = backup_crypto::encrypt_backup_stream(archive, sink, password);
        if (!done)
            return Err_text(backup_crypto::backup_crypto_error_text(done.error()));
        return Ok{};
    });
    // The staging writer's own texts are English and technical: they go to
    // the log, the user reads what happened in Dutch.
    if (!written && written.error().rfind(kAtomicFilePrefix, 0) == 0)
        return Err_text("Back-up opslaan mislukt: " + platform::user_error_text(written.error()));
    // Success and texts without the prefix, such as those of the encryption, go back unchanged.
    return written;
}

} // namespace scribolant::backup
