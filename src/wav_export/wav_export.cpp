/*
 * Writes mono 16-bit audio to a WAV file in blocks, through a part file beside the target that
 * takes the final name only at the end. One slot holds the current export and moves from Idle to
 * Reserved while the save dialog is open, to Active while blocks arrive, to Finishing, and back to
 * Idle. The mutex guards that slot but is not held during the dialog or the final file work, so
 * later steps check the export id and state again. The session owns the part file, and discarding
 * it deletes the file unless the rename has succeeded.
 */
#include "wav_export/wav_export.h"

#include "common/diag.h"
#include "common/utf8.h"

#include <atomic>
#include <cstdio>
#include <limits>

namespace fs = std::filesystem;

namespace scribolant::wav_export {

namespace {

using State = WavExportSlot::State;

// Counted in code points that are kept, not in bytes.
constexpr std::size_t max_name_chars = 120;
constexpr int part_name_attempts = 64;
constexpr std::uint32_t min_sample_rate = 8000;
constexpr std::uint32_t max_sample_rate = 384000;

// Starts at 1, so 0 is not handed out as an id. A start refused because another export is running
// still uses one up.
std::atomic<std::uint64_t> next_export_id{1};
// Shared by all exports of this process; the process id in the file name keeps other processes
// apart.
std::atomic<std::uint64_t> next_part_number{0};

// One code point from valid UTF-8 at `at`; advances `at`.
char32_t next_code_point(std::string_view text, std::size_t& at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length && at + i < text.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += static_cast<std::size_t>(length);
    return c;
}

bool is_forbidden_in_name(char32_t c)
{
    // The characters Windows refuses in file names, then the control ranges. Both slashes are
    // among them, so a suggested name cannot carry a folder.
    switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return true;
    default:
        return c <= 31 || (c >= 127 && c <= 159);
    }
}

std::string_view trim_full_stops(std::string_view text)
{
    while (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

// Ends the export held under this id: the slot goes Idle and the session
// is handed back to be discarded, which deletes its part file.
std::unique_ptr<WavExportSession> abort_export(WavExportSlot& slot) { return slot.clear(); }

// Turns a system error into an export error, so the file steps can be chained with TRY.
Status<WavExportError> io(Status<std::error_code> status)
{
    if (!status)
        return Err(classify_io_error(status.error()));
    return Ok{};
}

// A megabyte here is 1048576 bytes: 1572864 bytes give "1.5".
std::string megabytes_text(std::uint64_t bytes)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// Header, sync, rename. The session is discarded by the caller on failure,
// which deletes the part file; the target is then untouched.
Result<std::string, WavExportError> wav_export_finish_file(WavExportSession& session, std::uint32_t sample_rate)
{
    if (session.data_bytes == 0)
        return Err(WavExportError::NoData);
    if (sample_rate < min_sample_rate || sample_rate > max_sample_rate)
        return Err(WavExportError::BadSampleRate);
    // The header holds the length in 32 bits, so this must come before the cast below.
    if (session.data_bytes > max_export_data_bytes)
        return Err(WavExportError::TooLong);

    const auto header = wav::pcm16_header(sample_rate, 1, static_cast<std::uint32_t>(session.data_bytes));
    const std::string_view header_bytes(reinterpret_cast<const char*>(header.data()), header.size());
    // The order matters. Audio still buffered must reach the file before the rewind, or it would
    // land at the start; the header then replaces the placeholder. Sync comes before the rename,
    // so the final name does not point at data that has not reached the disk.
    TRY(io(session.writer().flush()));
    TRY(io(session.file().rewind()));
    TRY(io(session.writer().write(header_bytes)));
    TRY(io(session.writer().flush()));
    TRY(io(session.file().sync()));
    TRY(io(session.file().close()));
    // A file that is replaced keeps its permissions; a new one stays private.
    std::error_code ec;
    const fs::file_status existing = fs::status(session.final_path, ec);
    if (!ec && fs::is_regular_file(existing))
        fs::permissions(session.part_path, existing.permissions(), ec);
    TRY(io(platform::rename_replace(session.part_path, session.final_path)));
    // Only after a successful rename: the earlier TRY returns leave the session armed, so its part
    // file is still deleted.
    session.disarm();
    // Without this the new name may not survive a power loss, though the
    // export was reported done. The file itself is complete either way.
    if (auto synced = platform::sync_folder(session.final_path.parent_path()); !synced)
        diag::err("[WavExport] Map niet gesynchroniseerd na hernoemen: " + platform::system_error_text(synced.error()));
    diag::out("[WavExport] Klaar: " + std::to_string(session.data_bytes) + " databytes (" +
              megabytes_text(session.data_bytes) + " MB)");
    return utf8::decode_lossy(session.final_path.string());
}

} // namespace

// Forbidden characters are dropped, not replaced: "a/b:c.wav" becomes "abc.wav". The lossy
// decoding comes first because next_code_point needs valid UTF-8.
std::string sanitize_export_filename(std::string_view default_filename)
{
    const std::string text = utf8::decode_lossy(default_filename);
    std::string kept;
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size() && count < max_name_chars;) {
        const std::size_t start = at;
        const char32_t c = next_code_point(text, at);
        if (is_forbidden_in_name(c))
            continue;
        kept.append(text, start, at - start);
        ++count;
    }
    // White space and full stops until neither is left at an end, so a name
    // of only dots and spaces in any mix is empty.
    std::string_view trimmed = kept;
    // Starting one above the size makes the first pass run. " . a.wav . " becomes " a.wav " after
    // one pass and "a.wav" after the second; the third changes nothing and ends the loop.
    for (std::size_t before = trimmed.size() + 1; trimmed.size() != before;) {
        before = trimmed.size();
        trimmed = trim_full_stops(utf8::trim(trimmed));
    }
    return trimmed.empty() ? std::string("opname.wav") : std::string(trimmed);
}

json::Value export_start_result_value(const ExportStartResult& result)
{
    json::Value value = json::Value::object();
    value["path"] = result.path;
    value["exportId"] = result.export_id;
    return value;
}

// The part file is made in the target's own folder, so the final rename does not have to move data
// between disks. create_part has to report file_exists for a name already in use, since only that
// error leads to another try.
Result<std::pair<fs::path, std::unique_ptr<PartFile>>, WavExportError> create_export_part_file(
    const fs::path& folder, const ExportEnvironment& env)
{
    for (int attempt = 0; attempt < part_name_attempts; ++attempt) {
        const std::uint64_t n = next_part_number.fetch_add(1);
        const fs::path path = folder / (".scribolant-export-" + std::to_string(platform::current_pid()) + "-" +
                                        std::to_string(n) + ".scribolant-part");
        auto file = env.create_part(path);
        if (file)
            return std::make_pair(path, std::move(file).value());
        // A name can be taken by a file left from an earlier process with the same id, as the
        // numbers start again at 0. Other errors, such as a missing folder, would not go away with
        // a new number.
        if (file.error() != std::errc::file_exists)
            return Err(classify_io_error(file.error()));
    }
    return Err(WavExportError::WriteFailed);
}

// Has three outcomes: an error text, an empty optional when the user closes the dialog without
// choosing, or the path and id of an export that is ready for blocks.
Result<std::optional<ExportStartResult>, std::string> export_wav_start(WavExportState& state,
                                                                       std::string_view default_filename,
                                                                       std::uint64_t expected_bytes,
                                                                       const ExportEnvironment& env)
{
    auto fail = [](WavExportError error) { return Err(wav_export_error_message(error)); };
    if (expected_bytes > max_export_data_bytes)
        return fail(WavExportError::TooLong);
    const std::uint64_t id = next_export_id.fetch_add(1);
    {
        // Does not wait for the lock: append holds it while writing to disk, so a lock in use is
        // taken to mean that an export is running.
        std::unique_lock lock(state.mutex, std::try_to_lock);
        if (!lock.owns_lock() || state.slot.state != State::Idle)
            return fail(WavExportError::AlreadyExporting);
        // Reserved before the dialog opens, so a second start is refused while the user is still
        // choosing and the lock need not be held.
        state.slot.state = State::Reserved;
        state.slot.export_id = id;
    }

    platform::SaveFileDialog dialog;
    dialog.title = "Audio exporteren";
    dialog.suggested_name = sanitize_export_filename(default_filename);
    dialog.filter = platform::FileFilter{"Audio", {"wav"}};
    dialog.start_folder = env.start_folder;
    platform::DialogAnswer answer = env.ask_save_path ? env.ask_save_path(dialog)
                                                      : platform::DialogAnswer(Err(std::string(platform::dialog_unavailable_text)));
    // The outer failure is a dialog error, the inner empty value a cancelled dialog. Both must
    // free the reservation, or later starts would stay refused.
    if (!answer || !*answer) {
        wav_export_clear_slot(state, id);
        if (!answer)
            return Err(std::move(answer).error());
        return std::optional<ExportStartResult>();
    }
    const fs::path chosen = **answer;
    // A bare file name has no parent path; the current folder stands in for it.
    const fs::path folder = chosen.has_parent_path() ? chosen.parent_path() : fs::path(".");

    if (auto free = env.disk_free(folder)) {
        constexpr double gib = 1024.0 * 1024.0 * 1024.0;
        // Asks for the audio plus a 44-byte header, with 5 percent to spare: 1 GiB of audio needs
        // about 1.05 GiB free. When the free space cannot be read, the export goes on.
        const double needed_gb = 1.05 * (static_cast<double>(expected_bytes) + 44.0) / gib;
        if (free->free_gb < needed_gb) {
            wav_export_clear_slot(state, id);
            return fail(WavExportError::DiskFull);
        }
    }

    auto part = create_export_part_file(folder, env);
    if (!part) {
        wav_export_clear_slot(state, id);
        return fail(part.error());
    }
    // From here the session owns the part file, so the failure returns below also delete it.
    auto session = std::make_unique<WavExportSession>(std::move(part->second), part->first, chosen);
    // Holds the place of the header, whose length is known only at the end, so the audio already
    // sits at its final offset. The size has to match what pcm16_header returns.
    static constexpr char placeholder[44] = {};
    if (auto written = session->writer().write(std::string_view(placeholder, sizeof placeholder)); !written) {
        wav_export_clear_slot(state, id);
        return fail(classify_io_error(written.error()));
    }

    std::unique_lock lock(state.mutex);
    // The reservation may have been cancelled during the dialog, and another start may have taken
    // the slot since; the id tells the two apart. The slot is then not ours, so it is left alone
    // and only our own part file is dropped.
    if (state.slot.state != State::Reserved || state.slot.export_id != id) {
        lock.unlock();
        session.reset();
        return fail(WavExportError::NoActiveExport);
    }
    state.slot.state = State::Active;
    state.slot.session = std::move(session);
    return std::optional<ExportStartResult>(ExportStartResult{utf8::decode_lossy(chosen.string()), id});
}

// After the id and state check, a failure ends the whole export: the slot is cleared and the part
// file deleted, so the caller cannot retry a block and has to start again.
Status<WavExportError> wav_export_append_block(WavExportState& state, std::uint64_t export_id, std::uint64_t seq,
                                               std::string_view bytes)
{
    std::unique_ptr<WavExportSession> dropped;  // discarded after the lock is released
    std::lock_guard lock(state.mutex);
    WavExportSlot& slot = state.slot;
    if (!slot.holds(export_id) || slot.state != State::Active)
        return Err(WavExportError::NoActiveExport);
    WavExportSession& session = *slot.session;
    auto abort_with = [&](WavExportError error) -> Status<WavExportError> {
        dropped = abort_export(slot);
        return Err(error);
    };
    // seq must equal the count of blocks stored so far, so a repeated, skipped or swapped block is
    // caught before it reaches the file.
    if (seq != session.append_count)
        return abort_with(WavExportError::OutOfSync);
    // A sample is two bytes; an odd length would shift all the audio after it by one byte.
    if (bytes.size() % 2 != 0)
        return abort_with(WavExportError::IncompleteData);
    // The sum stops at the largest value instead of wrapping to a small one that would pass the
    // limit check.
    const std::uint64_t total = session.data_bytes > std::numeric_limits<std::uint64_t>::max() - bytes.size()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : session.data_bytes + bytes.size();
    if (total > max_export_data_bytes)
        return abort_with(WavExportError::TooLong);
    if (auto written = session.writer().write(bytes); !written)
        return abort_with(classify_io_error(written.error()));
    // Raised only after the write succeeded; this total becomes the data length in the header.
    session.data_bytes = total;
    ++session.append_count;
    return Ok{};
}

Result<std::string, WavExportError> wav_export_finish_session(WavExportState& state, std::uint64_t export_id,
                                                              std::uint64_t append_count, std::uint32_t sample_rate)
{
    std::unique_ptr<WavExportSession> session;
    {
        std::lock_guard lock(state.mutex);
        WavExportSlot& slot = state.slot;
        if (!slot.holds(export_id) || slot.state != State::Active)
            return Err(WavExportError::NoActiveExport);
        // Catches blocks lost at the end, which the sequence check in append cannot see because no
        // later block follows.
        if (slot.session->append_count != append_count) {
            session = abort_export(slot);
            return Err(WavExportError::OutOfSync);
        }
        // Taking the session out lets the file work run without the lock. The state stays
        // Finishing meanwhile, so a new start is refused and a cancel does nothing; the copied
        // path lets the exit handler find the part file.
        session = std::move(slot.session);
        slot.state = State::Finishing;
        slot.finishing_part = session->part_path;
    }
    auto outcome = wav_export_finish_file(*session, sample_rate);
    // Done before the slot is cleared, so the old part file is closed and gone before another
    // export can begin.
    session.reset();  // closes; deletes the part file unless renamed
    wav_export_clear_slot(state, export_id);
    return outcome;
}

void wav_export_cancel_slot(WavExportState& state, std::uint64_t export_id)
{
    // Declared before the lock and so destroyed after it: the part file is deleted with the mutex
    // already free.
    std::unique_ptr<WavExportSession> dropped;
    std::lock_guard lock(state.mutex);
    // An export that is Finishing is left to complete. Cancelling a Reserved one makes the waiting
    // start fail its id check once the dialog closes.
    if (state.slot.holds(export_id) && (state.slot.state == State::Reserved || state.slot.state == State::Active))
        dropped = state.slot.clear();
}

// Unlike cancel, this clears the slot in whatever state it is. The id check keeps a late call from
// ending a newer export.
void wav_export_clear_slot(WavExportState& state, std::uint64_t export_id)
{
    std::unique_ptr<WavExportSession> dropped;
    std::lock_guard lock(state.mutex);
    if (state.slot.holds(export_id))
        dropped = state.slot.clear();
}

void abort_wav_export_on_exit(WavExportState& state)
{
    std::unique_ptr<WavExportSession> dropped;
    State was = State::Idle;
    fs::path finishing_part;
    {
        std::lock_guard lock(state.mutex);
        was = state.slot.state;
        finishing_part = state.slot.finishing_part;
        dropped = state.slot.clear();
    }
    if (was == State::Idle)
        return;
    // The finishing call owns the session, so only the stored path is at hand here. If the rename
    // has already happened, nothing is left under that path and the removal has no effect.
    if (was == State::Finishing) {
        std::error_code ec;
        fs::remove(finishing_part, ec);
    }
    diag::out("[WavExport] Lopende export afgebroken bij afsluiten");
}

// Accepts decimal digits with at most one leading plus. A missing or empty value, a lone "+",
// another character or a number beyond 64 bits gives none.
std::optional<std::uint64_t> parse_u64_header(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing wraps: after 1844674407370955161 a final digit 5
        // gives the largest 64-bit value and is accepted, a 6 is refused.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

} // namespace scribolant::wav_export
