/*
 * Restores a backup in steps: a file is picked, decrypted to a temporary archive and checked,
 * after which audio is read chunk by chunk until the import is finished. The shared state holds
 * one import, guarded by its mutex, and the phase runs from Picking through Picked to Ready. Each
 * pick gets an operation number, which later calls must repeat, so a call for an earlier pick
 * leaves a newer one alone. Sessions and chunk metadata come back from the start itself, while
 * audio is only listed there and fetched later from the archive that the Ready import keeps open.
 * Two sweeps remove temporary files left in the restore folder.
 */
#include "backup/backup_import.h"

#include "backup/backup_export.h"
#include "backup_crypto/backup_crypto.h"
#include "common/diag.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "platform/process_probe.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;

namespace scribolant::backup {

namespace {

// Starts at 1 and only goes up, so a number is not given out twice within one run.
std::atomic<std::uint64_t> g_next_operation{1};
// Shared by the whole process, so two files created at the same time get different names.
std::atomic<std::uint64_t> g_next_restore_file{0};

std::string one_decimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The user reads a decimal comma; the log keeps the point.
std::string one_decimal_dutch(double value)
{
    // A size of 9126805504 bytes divided by 1073741824 is 8.5 and becomes "8,5".
    std::string text = one_decimal(value);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// Creation and cleanup_own_restore_files both use this, and restore_file_owner parses the same
// form, so they must change together. The closing dash matters: "restore-432-" does not match a
// file of process 4321.
std::string own_prefix() { return "restore-" + std::to_string(::getpid()) + "-"; }

// The archive is only read, so it is closed by discarding, which writes nothing back and has no
// error to handle.
struct ZipCloser {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

// The archive reader's own words are English and technical: they go to the
// log, the user reads a Dutch sentence.
std::string archive_error_text(std::string_view detail)
{
    diag::err("[Backup] Archive reader: " + std::string(detail));
    return "het archief in de back-up is beschadigd of onleesbaar.";
}

Result<Zip, std::string> open_zip(const fs::path& path)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!zip) {
        zip_error_t detail;
        zip_error_init_with_code(&detail, error);
        // The text belongs to the error object, so it must be used before zip_error_fini releases
        // it.
        std::string text = archive_error_text(zip_error_strerror(&detail));
        zip_error_fini(&detail);
        return Err(text);
    }
    return Zip(zip);
}

// At most limit + 1 bytes of a member, so an oversized one is known
// without inflating it all.
Result<std::string, std::string> read_member(zip_t* zip, zip_uint64_t index, const std::string& label,
                                             std::uint64_t limit, bool text)
{
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    if (!file)
        return Err("Lezen mislukt voor " + label + ": " + archive_error_text(zip_strerror(zip)));
    std::string bytes;
    char buffer[8192];
    // The limit is tested after each block of at most 8192 bytes, so memory grows by less than one
    // block past it. The size the archive declares plays no part here; what counts is the bytes
    // that really come out.
    for (;;) {
        zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            std::string error = archive_error_text(zip_file_strerror(file));
            zip_fclose(file);
            return Err("Lezen mislukt voor " + label + ": " + error);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit)
            break;
    }
    zip_fclose(file);
    if (bytes.size() > limit)
        return Err("Entry '" + label + "' overschrijdt limiet (" + std::to_string(limit) + " bytes max)");
    if (text) {
        // Valid UTF-8 only.
        std::size_t i = 0;
        while (i < bytes.size()) {
            auto c = static_cast<unsigned char>(bytes[i]);
            // The high bits of the first byte give the length of the sequence: 0xC3 >> 5 is 6, so
            // two bytes; 0xE2 >> 4 is 14, so three. A continuation byte in first place gives 0 and
            // is refused.
            std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            // A sequence cut off by the end of the text fails here, which also keeps the loop
            // below from reading past the end.
            bool ok = len != 0 && i + len <= bytes.size();
            for (std::size_t k = 1; ok && k < len; ++k)
                ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
            if (!ok)
                return Err("Lezen mislukt voor " + label + ": geen geldige UTF-8");
            i += len;
        }
    }
    return bytes;
}

Status<std::string> decrypt_backup_to_temp(platform::File& temp, const fs::path& backup, std::string_view password)
{
    auto source = platform::File::open_regular_read(backup);
    if (!source)
        return Err("Back-upbestand openen mislukt: " + platform::user_error_text(source.error(), "backup file open"));
    // The decryption pulls its input through this reader and pushes its output through the
    // buffered writer, so neither file has to fit in memory.
    backup_crypto::ByteReader reader = [&](char* buffer, std::size_t size) { return source->read_some(buffer, size); };
    BufferedWriter out([&](std::string_view bytes) { return temp.write_all(bytes); }, 8192);
    auto done = backup_crypto::decrypt_backup_stream(reader, out, password);
    if (!done)
        return Err(backup_crypto::backup_crypto_error_text(done.error()));
    // The last bytes may still sit in the buffer. A ZIP keeps its directory at the end, so without
    // this flush the archive could not be opened.
    auto flushed = out.flush();
    if (!flushed)
        return Err("Schrijffout tijdelijk bestand: " +
                   platform::user_error_text(flushed.error(), "restore temporary archive write"));
    return Ok{};
}

// The decrypted archive: a file without a name where the file system can
// make one, else a named one removed as soon as it is open. Either way
// nothing decrypted outlives this process; a kill between creating and
// removing the name leaves a file of a process that is gone, which the next
// start-up sweeps away.
Result<platform::File, std::string> create_restore_temp_file(const fs::path& folder)
{
    // A failure here is not reported; it only means that the named file below is tried.
    if (auto unnamed = platform::File::create_unnamed(folder))
        return std::move(*unnamed);
    // A name can already exist when an earlier process had the same id. Only that case moves on to
    // the next number, for example from "restore-4321-0.zip.tmp" to "restore-4321-1.zip.tmp"; any
    // other error ends the attempt at once.
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path candidate = folder / (own_prefix() + std::to_string(g_next_restore_file++) + ".zip.tmp");
        auto created = platform::File::create_new(candidate);
        if (created) {
            std::error_code ignored;
            // The open handle keeps the contents reachable after the name is gone.
            fs::remove(candidate, ignored);
            return std::move(*created);
        }
        if (created.error() != std::errc::file_exists)
            return Err("Tijdelijk bestand aanmaken mislukt: " +
                       platform::user_error_text(created.error(), "restore temporary archive create"));
    }
    return Err(std::string("Tijdelijk bestand aanmaken mislukt: geen unieke naam beschikbaar"));
}

// Goes from cheap checks to costly ones: file size, decryption, manifest, then the other members.
// `archive` is filled for the caller, who must keep it open for later audio reads; the ZIP handle
// used here closes on return.
Result<json::Value, std::string> open_and_check(const ImportEnvironment& env, const fs::path& backup,
                                                std::string_view password, platform::File& archive)
{
    std::error_code ec;
    std::uint64_t size = fs::file_size(backup, ec);
    if (ec)
        return Err("Kan bestandsgrootte niet lezen: " + platform::user_error_text(ec, "backup file size"));
    if (size > kBackupFileLimit)
        return Err("Back-upbestand te groot: " + one_decimal_dutch(static_cast<double>(size) / 1073741824.0) +
                   " GB (max 8 GB)");
    diag::out("[Backup] Import openen: " + std::to_string(size) + " bytes (" +
              one_decimal(static_cast<double>(size) / 1048576.0) + " MB)");
    if (auto made = platform::ensure_dir(env.restore_folder); !made)
        return Err("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(made.error()));
    archive = TRY(create_restore_temp_file(env.restore_folder));
    TRY(decrypt_backup_to_temp(archive, backup, password));

    // The file normally has no name in the folder any more, so the ZIP library gets the path that
    // the open handle provides.
    auto opened = open_zip(archive.reopen_path());
    if (!opened)
        return Err("Ongeldig zip-bestand: " + opened.error());
    zip_t* zip = opened->get();

    zip_int64_t manifest_index = zip_name_locate(zip, "manifest.json", 0);
    if (manifest_index < 0)
        return Err(std::string("Geen manifest.json gevonden — ongeldig back-upbestand"));
    std::string manifest_text = TRY(
        read_member(zip, static_cast<zip_uint64_t>(manifest_index), "manifest.json", kTextMemberLimit, true));
    auto manifest = json::parse_value(manifest_text);
    if (!manifest)
        return Err("Ongeldig manifest JSON: " + manifest.error().text());
    // A version that is missing, negative, fractional or written as text stays 0 and is refused
    // below like any other unknown version.
    std::uint64_t version = 0;
    if (manifest->is_object() && manifest->contains("version") && (*manifest)["version"].is_number_unsigned())
        version = (*manifest)["version"].get<std::uint64_t>();
    if (version != 1)
        return Err("Niet-ondersteunde back-upversie: " + std::to_string(version) + ". Deze app ondersteunt versie 1.");

    json::Value sessions = json::Value::array();
    json::Value chunks = json::Value::array();
    std::optional<std::string> word_lists, metadata;
    std::uint64_t total = 0;
    auto add_total = [&](std::uint64_t n) -> Status<std::string> {
        total += n;
        // The total may equal the limit: 64 chunks of 33554432 bytes make exactly 2147483648 and
        // pass, one byte more fails. Each addition is itself bounded and the first excess ends the
        // import, so the sum cannot wrap.
        if (total > kTotalExtractLimit)
            return Err(std::string("Back-up overschrijdt totaal extractielimiet (2 GB)"));
        return Ok{};
    };
    zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(zip, index, 0, &st) != 0)
            return Err("Zip entry lezen mislukt: " + std::string(zip_strerror(zip)));
        std::string name = st.name;
        auto has = [&](std::string_view head, std::string_view tail) {
            return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
        };
        if (has("sessions/", ".json")) {
            std::string text = TRY(read_member(zip, index, name, kTextMemberLimit, true));
            TRY(add_total(text.size()));
            // The text is passed on as one JSON string, not parsed, so a malformed session is not
            // noticed here.
            sessions.push_back(text);
        } else if (has("audio/", ".pcm") && name.size() > 10) {
            // Audio is judged by its size in the archive directory and not unpacked at this point.
            // import_read_audio applies the same limit to the real bytes.
            if (st.size > kAudioMemberLimit)
                return Err("Entry '" + name + "' overschrijdt limiet (" + std::to_string(kAudioMemberLimit) +
                           " bytes max)");
            TRY(add_total(st.size));
            // The prefix takes 6 characters and prefix plus suffix 10: "audio/abc.pcm" has 13, so
            // the id is the 3 characters "abc". The bare name "audio/.pcm" was excluded above
            // because its id would be empty.
            chunks.push_back({{"chunk_id", name.substr(6, name.size() - 10)}, {"byte_len", st.size}});
        } else if (name == "word_lists.json") {
            word_lists = TRY(read_member(zip, index, name, kWordListsLimit, true));
        } else if (name == "chunks_metadata.json") {
            metadata = TRY(read_member(zip, index, name, kTextMemberLimit, true));
        }
    }

    // Word lists are restored last, after all members have passed, so a refused archive leaves the
    // user's lists as they were. If restoring them fails, the whole start fails.
    bool restored = false;
    if (word_lists)
        restored = TRY(env.restore_word_lists(*word_lists));
    diag::out("[Backup] Import gereed: " + std::to_string(sessions.size()) + " sessies, " +
              std::to_string(chunks.size()) + " audio chunks, word_lists_restored: " + (restored ? "true" : "false"));
    json::Value result = json::Value::object();
    result["manifest"] = std::move(*manifest);
    result["sessions"] = std::move(sessions);
    result["audio_chunks"] = std::move(chunks);
    // Null tells the page that the backup had no chunk metadata; otherwise this is the unparsed
    // text.
    result["chunks_metadata"] = metadata ? json::Value(*metadata) : json::Value(nullptr);
    result["word_lists_restored"] = restored;
    return result;
}

} // namespace

// Reserves the single import before the user has chosen a file. Anything not yet ended blocks a
// new pick, including a Ready import, until it is finished, cancelled where that is allowed, or
// abandoned.
Result<std::uint64_t, std::string> import_pick_begin(BackupImportState& state)
{
    std::lock_guard lock(state.mutex);
    if (state.import && state.import->phase != ImportPhase::Idle)
        return Err(std::string("Er is al een herstelbewerking bezig. Rond die eerst af of annuleer."));
    std::uint64_t id = g_next_operation++;
    state.import = std::make_shared<BackupImport>(BackupImport{ImportPhase::Picking, id, {}, nullptr});
    return id;
}

std::optional<std::uint64_t> import_pick_complete(BackupImportState& state, std::uint64_t operation,
                                                  const std::optional<fs::path>& chosen)
{
    std::lock_guard lock(state.mutex);
    // The import may have been cancelled or replaced while the file dialog was open; its late
    // answer is then dropped.
    if (!state.import || state.import->phase == ImportPhase::Idle || state.import->operation != operation)
        return std::nullopt;
    // Closing the dialog without a choice frees the state, so a new pick can begin at once.
    if (!chosen) {
        state.import.reset();
        return std::nullopt;
    }
    state.import = std::make_shared<BackupImport>(BackupImport{ImportPhase::Picked, operation, *chosen, nullptr});
    return operation;
}

// Turns a Picked import into a Ready one. On failure the state stays Picked with its path, so the
// user can try another password without choosing the file again.
Result<json::Value, std::string> import_start(BackupImportState& state, const ImportEnvironment& env,
                                              std::uint64_t operation, std::string_view password)
{
    if (password.empty())
        return Err(std::string("Voer het wachtwoord in waarmee de back-up is versleuteld."));
    if (password.size() > 1024)
        return Err(std::string("Het wachtwoord is te lang."));
    // The lock is held during the whole decryption. A second start is therefore refused
    // immediately instead of queueing, while the functions that take a plain lock, such as
    // import_cancel and import_read_audio, wait until this one returns.
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return Err(std::string("Er is al een herstelbewerking bezig."));
    if (!state.import || state.import->phase == ImportPhase::Idle)
        return Err(std::string("Geen back-upbestand gekozen. Kies eerst een back-upbestand."));
    if (state.import->phase != ImportPhase::Picked || state.import->operation != operation)
        return Err(std::string("Er is al een herstelbewerking bezig."));
    auto archive = std::make_shared<platform::File>();
    auto result = TRY(open_and_check(env, state.import->path, password, *archive));
    // The chosen path is no longer needed; from here on the import lives on the open archive
    // alone.
    state.import = std::make_shared<BackupImport>(BackupImport{ImportPhase::Ready, operation, {}, std::move(archive)});
    return result;
}

// Reads one chunk of a Ready import. The id is sanitised the same way as on export, so it matches
// the member name, and it cannot be empty.
Result<std::string, std::string> import_read_audio(BackupImportState& state, std::uint64_t operation,
                                                   std::string_view chunk_id)
{
    std::string id = platform::sanitize_id(chunk_id);
    if (id.empty())
        return Err(std::string("Ongeldige chunk-id"));
    std::shared_ptr<platform::File> archive;  // kept open while read, even past a finish
    {
        std::lock_guard lock(state.mutex);
        if (!state.import || state.import->phase != ImportPhase::Ready || state.import->operation != operation)
            return Err(std::string("Geen actieve herstelbewerking"));
        // Only the handle is copied under the lock. The slow reading happens outside it, so other
        // calls need not wait for it.
        archive = state.import->archive;
    }
    if (!archive || !archive->is_open())
        return Err(std::string("Herstelbestand openen mislukt"));
    // Each call opens its own ZIP handle, because one handle must not be used by several threads
    // at once.
    auto opened = open_zip(archive->reopen_path());
    if (!opened)
        return Err(std::string("Ongeldig herstelbestand"));
    zip_int64_t index = zip_name_locate(opened->get(), ("audio/" + id + ".pcm").c_str(), 0);
    if (index < 0)
        return Err(std::string("Audiochunk niet gevonden"));
    return read_member(opened->get(), static_cast<zip_uint64_t>(index), "audio", kAudioMemberLimit, false);
}

// Ends the import in whatever phase it is, provided the number matches; a late or repeated call
// does nothing.
void import_finish(BackupImportState& state, std::uint64_t operation)
{
    std::lock_guard lock(state.mutex);
    if (!state.import || state.import->phase == ImportPhase::Idle || state.import->operation != operation)
        return;
    state.import.reset();  // a Ready archive goes with its last handle
}

// Withdraws an import that is not Ready yet. A cancel that waited for a successful start finds it
// Ready and leaves it in place; import_finish is the call that ends it then.
void import_cancel(BackupImportState& state, std::uint64_t operation)
{
    std::lock_guard lock(state.mutex);
    if (state.import && state.import->operation == operation &&
        (state.import->phase == ImportPhase::Picking || state.import->phase == ImportPhase::Picked))
        state.import.reset();
}

// Takes no operation number and drops whatever import there is, in any phase.
void import_abandon(BackupImportState& state)
{
    std::lock_guard lock(state.mutex);
    state.import.reset();
}

namespace {

// The process id in a decrypted archive's name, "restore-<pid>-<n>.zip.tmp".
std::optional<std::uint32_t> restore_file_owner(const std::string& name)
{
    constexpr std::string_view head = "restore-", tail = ".zip.tmp";
    if (!name.starts_with(head) || !name.ends_with(tail))
        return std::nullopt;
    // For "restore-4321-0.zip.tmp" the middle is "4321-0" and the dash is at 4, which gives
    // process 4321. What follows the dash is not examined.
    const std::string_view middle = std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
    const std::size_t dash = middle.find('-');
    // The largest 32-bit number has 10 digits. Refusing more also keeps the sum below far from
    // overflowing 64 bits.
    if (dash == 0 || dash == std::string_view::npos || dash > 10)
        return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : middle.substr(0, dash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (pid == 0 || pid > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

} // namespace

// Applies two rules: a file whose process has ended goes at once, any other regular file once it
// is over an hour old. The second rule ignores the name, so the folder must not hold anything
// meant to last.
void cleanup_stale_restore_files(const fs::path& folder, std::chrono::system_clock::time_point now)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is missing or unreadable leaves nothing to do.
    if (ec)
        return;
    for (const auto& entry : it) {
        std::error_code e;
        if (!entry.is_regular_file(e) || e)
            continue;
        // Decrypted meetings of a process that has ended go at once.
        if (auto owner = restore_file_owner(entry.path().filename().string());
            owner && !platform::is_process_running(*owner)) {
            fs::remove(entry.path(), e);
            continue;
        }
        auto written = fs::last_write_time(entry.path(), e);
        if (e)
            continue;
        auto at = std::chrono::file_clock::to_sys(written);
        // The time must lie in the past, so a file dated in the future after a clock change stays.
        // At exactly 3600 seconds a file is kept, at 3601 it goes.
        if (at < now && now - at > std::chrono::seconds(3600))
            fs::remove(entry.path(), e);
    }
}

// Removes the files named after this process, whatever their age, and leaves those of other
// processes alone.
void cleanup_own_restore_files(const fs::path& folder)
{
    const std::string prefix = own_prefix();
    for (int pass = 1; pass <= 6; ++pass) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return;
        bool again = false;
        for (const auto& entry : it) {
            std::error_code e;
            if (!entry.is_regular_file(e) || !entry.path().filename().string().starts_with(prefix))
                continue;
            fs::remove(entry.path(), e);
            // A file that vanished in the meantime counts as removed; only one that is still there
            // calls for another pass.
            if (e && fs::exists(entry.path()))
                again = true;
        }
        if (!again)
            return;
        // The pause grows by 150 ms per pass, giving a file that is still held time to come free.
        // Six failed passes wait 150 + 300 + 450 + 600 + 750 + 900 = 3150 ms in total, after which
        // what remains is left behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * pass));
    }
}

} // namespace scribolant::backup
