/*
 * Carries one model file from a catalogue lookup to its final name in the models folder. A run
 * registers itself so it can be cancelled, waits for the transfer slot, accepts a good file
 * already in place, and otherwise downloads into a partial file with a resume record beside it.
 * The HTTP client's callbacks feed one shared transfer object that decides on each response head,
 * writes the body and watches for silence and cancellation; the request loop then reads what they
 * left there. Hashing comes before the rename, so bytes that fail the check do not get the final
 * name.
 */
#include "model_download/model_download.h"

#include "common/blocking_pool.h"
#include "common/diag.h"
#include "model_integrity/model_integrity.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/power.h"
#include "platform/system_info.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace scribolant::model_download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using model_integrity::CacheEntry;

namespace {

// Bytes that must stay free beyond what is still to be fetched. With a 500,000,000-byte file and
// 200,000,000 bytes already on disk, the run needs 400,000,000 free.
constexpr std::uint64_t free_space_margin = 100'000'000;
constexpr int max_redirects = 10;

DownloadFailure fail(DownloadErrorCategory category) { return DownloadFailure::of(category); }

// The client library's global setup must run once before the first handle is made, and runs may
// start on different threads, so the once flag guards it.
void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Both letter cases pass.
bool is_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Strips blanks at both ends and the line break at the tail, which the client leaves on each
// header line. The result is a view into the input, so it must not outlive it.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Header names ignore case, but only the received name is lowered here, so the wanted name must be
// passed in lower case or it can't match a name with letters.
bool header_name_is(std::string_view name, std::string_view wanted)
{
    if (name.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i])
            return false;
    }
    return true;
}

// One request of a run: what the callbacks see and decide.
struct Transfer {
    Transfer(const model_manifest::ResolvedModel& entry_, const DownloadEnv& env_, const ProgressEmitter& emit_,
             fs::path partial_, fs::path record_, fs::path models_dir_, std::uint64_t offset_)
        : entry(entry_), env(env_), emit(emit_), partial(std::move(partial_)), record(std::move(record_)),
          models_dir(std::move(models_dir_)), offset(offset_)
    {
    }

    // These three are references: the entry, the env and the emitter must outlive the transfer.
    const model_manifest::ResolvedModel& entry;
    const DownloadEnv& env;
    const ProgressEmitter& emit;
    fs::path partial;
    fs::path record;
    fs::path models_dir;
    // Bytes of the partial file the next request builds on. It becomes the Range start when above
    // zero, and drops to zero when the server sends the whole file or the download restarts.
    std::uint64_t offset = 0;
    // Points at the caller's record and is set before each request, so clearing that record on a
    // restart is seen by the next decision.
    const std::optional<PartialMeta>* stored = nullptr;

    // Per request.
    ResponseHead head;
    bool head_done = false;
    bool redirect = false;
    std::optional<ResponseDecision> decision;
    std::optional<DownloadFailure> failure;  // why we aborted
    platform::File file;
    std::uint64_t downloaded = 0;
    std::uint64_t last_percent = 0;
    Clock::time_point last_activity = Clock::now();

    // Clears what one request left behind, so a redirect hop does not see the previous hop's head,
    // decision or failure. The offset stays, because each hop must ask for the same range; the
    // byte and percent counters are set again once a head is accepted.
    void reset()
    {
        head = {};
        head_done = false;
        redirect = false;
        decision.reset();
        failure.reset();
        file = {};
        last_activity = Clock::now();
    }

    DownloadProgressEvent event(std::uint64_t done) const
    {
        return {entry.id, done, entry.expected_size, DownloadPhase::Downloading, std::nullopt};
    }

    DownloadFailure io_failure(std::error_code error) const
    {
        // The min keeps the unsigned subtraction from wrapping if the offset were ever past the
        // expected size. The offset is the start of this request, so bytes written since then are
        // not deducted.
        const std::uint64_t needed = entry.expected_size - std::min(offset, entry.expected_size) + free_space_margin;
        std::optional<std::uint64_t> available = env.free_space ? env.free_space(models_dir) : std::nullopt;
        return classify_io_error(error, needed, available.value_or(0));
    }

    // The end of a head: false aborts the request.
    bool head_ended(CURL* curl)
    {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) {
            head = {};  // an interim answer; the real head follows
            return true;
        }
        head.status = status;
        head_done = true;
        last_activity = Clock::now();
        // Redirects are only marked here and let through; the request loop checks the target and
        // sends the next request. 304 is no redirect and goes to the normal decision.
        if (status >= 300 && status < 400 && status != 304) {
            redirect = true;
            return true;
        }
        // Fail and Restart both abort the request by returning false. They leave no failure value,
        // so the request loop must read the decision to tell them apart.
        decision = evaluate_download_response(head, offset, entry, *stored);
        switch (decision->kind) {
        case ResponseDecision::Kind::Fail:
        case ResponseDecision::Kind::Restart: return false;
        case ResponseDecision::Kind::Fresh: {
            // The record is written before any body byte is stored, since a later run only resumes
            // a partial file whose record matches the catalogue entry.
            if (auto written = write_partial_meta(record, *decision->meta); !written) {
                failure = written.error();
                return false;
            }
            // A whole file is coming even if a range was asked for, so counting starts at zero.
            // This is set before the open so that an open error reports the space for the full
            // file.
            offset = 0;
            auto opened = platform::File::create_truncate(partial);
            if (!opened) {
                failure = io_failure(opened.error());
                return false;
            }
            file = std::move(opened).value();
            break;
        }
        case ResponseDecision::Kind::Resume: {
            auto opened = platform::File::open_append(partial);
            if (!opened) {
                failure = io_failure(opened.error());
                return false;
            }
            file = std::move(opened).value();
            break;
        }
        }
        downloaded = offset;
        // Progress starts from the resumed share: 250 of 1000 bytes gives 25, so the first event
        // from a chunk is sent at 26 percent or above. The division relies on the expected size
        // being non-zero, which is checked before a transfer is built.
        last_percent = offset * 100 / entry.expected_size;
        emit(event(offset));
        return true;
    }

    bool chunk(const char* data, std::size_t size)
    {
        last_activity = Clock::now();
        if (redirect || !file.is_open())
            return true;  // a redirect's body is dropped
        // More bytes than the catalogue promises can't be the right file. Both files go, so the
        // next run starts from nothing instead of resuming them.
        if (downloaded + size > entry.expected_size) {
            file = {};
            remove_partial_files(partial, record);
            failure = fail(DownloadErrorCategory::Corrupt);
            return false;
        }
        if (auto written = file.write_all(std::string_view(data, size)); !written) {
            failure = io_failure(written.error());
            return false;
        }
        downloaded += size;
        const std::uint64_t percent = downloaded * 100 / entry.expected_size;
        // Events are sent only when the whole percent rises. For 1000 bytes, going from 255 to 259
        // stays at 25 and is silent, while 260 sends one, so small chunks don't flood the page.
        if (percent > last_percent) {
            last_percent = percent;
            emit(event(downloaded));
        }
        return true;
    }

    // Called by the client about once a second and on every bit of progress.
    bool keep_going()
    {
        if (env.cancel.stop_requested()) {
            failure = fail(DownloadErrorCategory::Cancelled);
            return false;
        }
        // Before the head arrives the limit is at least one second longer than the connect
        // timeout, so the client's own timeout fires first and is reported as no internet, not as
        // a stall. With the defaults that is max(16 s, 30 s) = 30 s; a stall limit of 5 s would
        // give 16 s.
        const auto limit = head_done ? env.stall_timeout
                                     : std::max(env.connect_timeout + std::chrono::seconds(1), env.stall_timeout);
        if (Clock::now() - last_activity > limit) {
            failure = fail(DownloadErrorCategory::Stalled);
            return false;
        }
        return true;
    }
};

// Gets one header line per call. Returning anything but the given length makes the client abort,
// so 0 is the way to refuse a response. The user pointer carries the client handle too, because
// the status code is read from it at the end of the head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* pair = static_cast<std::pair<Transfer*, CURL*>*>(user);
    Transfer& t = *pair->first;
    const std::size_t length = size * count;
    std::string_view line(data, length);
    // Each status line opens a new head, so fields from an earlier header block are not mixed into
    // it.
    if (line.starts_with("HTTP/")) {
        t.head = {};
        return length;
    }
    // The blank line closes the head; this is where the response is judged, before any of its body
    // is delivered.
    if (trim(line).empty())
        return t.head_ended(pair->second) ? length : 0;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    const std::string_view name = line.substr(0, colon);
    const std::string value(trim(line.substr(colon + 1)));
    if (header_name_is(name, "etag"))
        t.head.etag = value;
    else if (header_name_is(name, "last-modified"))
        t.head.last_modified = value;
    else if (header_name_is(name, "content-range"))
        t.head.content_range = value;
    else if (header_name_is(name, "content-length")) {
        std::uint64_t n = 0;
        bool ok = !value.empty();
        for (char c : value) {
            // The bound guarantees that n * 10 + 9 still fits in 64 bits; it also turns away the
            // last few values below the maximum. A length that is empty, too large or has a
            // non-digit is left unset instead of being cut short.
            if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok)
            t.head.content_length = n;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    return t->chunk(data, size * count) ? size * count : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->keep_going() ? 0 : 1;
}

// Used only when no final head arrived. Failing to connect or to resolve a name counts as no
// internet; other errors, such as a failed TLS handshake, are reported as other.
DownloadFailure classify_client_error(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT: return fail(DownloadErrorCategory::NoInternet);
    default: return fail(DownloadErrorCategory::Other);
    }
}

// Steps 9-11: requests until the partial file holds every byte.
Status<DownloadFailure> transfer(Transfer& t, std::optional<PartialMeta>& stored)
{
    ensure_curl_initialised();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return Err(fail(DownloadErrorCategory::Other));
    bool restarted = false;
    // The outer loop runs again only for a restart and begins at the catalogue URL; the inner loop
    // makes one request per redirect hop.
    for (;;) {
        std::string url = t.entry.url;
        int redirects = 0;
        for (;;) {
            t.reset();
            CURL* c = curl.get();
            // Resetting drops the options of the last hop, including pointers to locals that are
            // gone by now, but keeps open connections for reuse.
            curl_easy_reset(c);
            std::pair<Transfer*, CURL*> header_user{&t, c};
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            // The client must not follow redirects by itself, because each target has to pass the
            // URL check first.
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.env.connect_timeout.count()));
            // The program has several threads, so the client must not use signals for its
            // timeouts.
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!t.env.ca_file.empty())
                curl_easy_setopt(c, CURLOPT_CAINFO, t.env.ca_file.c_str());
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_user);
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
            // Our own headers only; no Accept-Encoding, so the bytes are the file's.
            std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
            if (t.offset > 0) {
                std::string range = "Range: bytes=" + std::to_string(t.offset) + "-";
                curl_slist* list = curl_slist_append(nullptr, range.c_str());
                // With If-Range, a server whose file has changed sends the whole file instead of
                // the range, so old and new bytes are not joined. The ETag is preferred and the
                // modification date is the fallback.
                if (stored && (stored->etag || stored->last_modified))
                    list = curl_slist_append(
                        list, ("If-Range: " + (stored->etag ? *stored->etag : *stored->last_modified)).c_str());
                headers.reset(list);
                curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            }
            t.stored = &stored;
            const CURLcode code = curl_easy_perform(c);
            if (t.file.is_open() && code != CURLE_OK) {
                (void)t.file.close();  // kept for a resume
            }
            // The order of these checks matters. An abort by a callback also shows up as a client
            // error, so the reason stored by the callback is read first, then redirects and
            // decisions, and the client's code only after them.
            if (t.failure)
                return Err(*t.failure);
            if (t.redirect && code == CURLE_OK) {
                char* target = nullptr;
                curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
                // Ten redirects are followed and the eleventh fails. The target belongs to the
                // client handle, so it is copied into the URL before the next reset.
                if (!target || ++redirects > max_redirects || !t.env.validate_url(target))
                    return Err(fail(DownloadErrorCategory::Other));
                url = target;
                continue;
            }
            if (t.decision && t.decision->kind == ResponseDecision::Kind::Fail)
                return Err(fail(t.decision->category));
            if (t.decision && t.decision->kind == ResponseDecision::Kind::Restart)
                break;
            // Once a head has arrived, a broken connection counts as a stall; the partial file
            // stays on disk and a later run can resume it.
            if (code != CURLE_OK)
                return Err(t.head_done ? fail(DownloadErrorCategory::Stalled) : classify_client_error(code));
            if (!t.decision)
                return Err(fail(DownloadErrorCategory::Other));
            // Sync and close can reveal write errors that the writes themselves did not, such as a
            // full disk, so both are checked before the transfer counts as done.
            if (auto synced = t.file.sync(); !synced)
                return Err(t.io_failure(synced.error()));
            if (auto closed = t.file.close(); !closed)
                return Err(t.io_failure(closed.error()));
            // The client can report success on a short body, so the count decides. The bytes are
            // kept for a resume.
            if (t.downloaded < t.entry.expected_size)
                return Err(fail(DownloadErrorCategory::Stalled));
            return Ok{};
        }
        // Restart: once per run.
        if (restarted)
            return Err(fail(DownloadErrorCategory::Other));
        restarted = true;
        remove_partial_files(t.partial, t.record);
        stored.reset();
        t.offset = 0;
    }
}

} // namespace

DownloadEnv production_download_env(std::stop_token cancel)
{
    DownloadEnv env;
    env.free_space = [](const fs::path& folder) -> std::optional<std::uint64_t> {
        auto free = platform::disk_free_bytes(folder);
        if (!free)
            return std::nullopt;
        // GiB as reported, back to bytes, truncated and clamped.
        const double bytes = std::floor(free->free_gb * 1073741824.0);
        // Written this way round so that NaN ends up as 0 along with zero and negative values. 1.5
        // GiB gives 1610612736.
        if (!(bytes > 0))
            return 0;
        // The literal rounds to 2^64 as a double, and converting a value that large to 64 bits is
        // undefined, so it is clamped first.
        if (bytes >= 18446744073709551615.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(bytes);
    };
    env.keep_awake = [] { return std::make_shared<platform::KeepAwakeHandle>(platform::start_download_keep_awake()); };
    env.rename = [](const fs::path& from, const fs::path& to) {
        std::error_code error;
        fs::rename(from, to, error);
        return error;
    };
    env.validate_url = validate_download_url;
    env.cancel = std::move(cancel);
    return env;
}

Result<std::optional<CacheEntry>, DownloadFailure> download_model_file(const model_manifest::ResolvedModel& entry,
                                                                       const fs::path& models_dir,
                                                                       const DownloadEnv& env,
                                                                       const ProgressEmitter& emit)
{
    const std::uint64_t size = entry.expected_size;
    // Checked before anything touches the disk. The zero size is refused because the percentages
    // divide by it.
    if (!env.validate_url(entry.url) || !is_hex_digest(entry.sha256) || size == 0)
        return Err(fail(DownloadErrorCategory::Other));
    std::error_code made;
    fs::create_directories(models_dir, made);
    if (made)
        return Err(classify_io_error(made, size, std::nullopt));
    if (!platform::ensure_dir(models_dir))  // a link planted below our folders
        return Err(fail(DownloadErrorCategory::Other));
    const std::shared_ptr<void> awake = env.keep_awake ? env.keep_awake() : nullptr;

    const fs::path final_path = models_dir / entry.filename;
    const fs::path partial = models_dir / (entry.filename + ".download");
    const fs::path record = models_dir / (entry.filename + ".download.meta.json");

    std::optional<PartialMeta> stored = read_partial_meta(record);
    if (stored && !partial_meta_matches(*stored, entry))
        stored.reset();
    std::uint64_t offset = 0;
    // Without a matching record nothing tells which file the partial bytes belong to, so they are
    // thrown away.
    if (!stored) {
        remove_partial_files(partial, record);
    } else {
        std::error_code error;
        const std::uint64_t length = fs::file_size(partial, error);
        // A record without a readable partial file just means starting at zero. A partial file of
        // exactly the full size skips the transfer and goes straight to the hash check.
        if (error) {
            offset = 0;
        } else if (length > size) {
            remove_partial_files(partial, record);
            stored.reset();
        } else {
            offset = length;
        }
    }

    if (offset < size) {
        const std::uint64_t needed = size - offset + free_space_margin;
        if (env.free_space) {
            // Fails before the first request and leaves the partial file alone. When the free
            // space is unknown the check is skipped and a full disk shows up as a write error.
            if (auto available = env.free_space(models_dir); available && *available < needed)
                return Err(DownloadFailure{DownloadErrorCategory::DiskFull, needed, *available});
        }
        emit({entry.id, 0, size, DownloadPhase::Starting, std::nullopt});
        Transfer t{entry, env, emit, partial, record, models_dir, offset};
        TRY(transfer(t, stored));
    }

    emit({entry.id, size, size, DownloadPhase::Verifying, std::nullopt});
    // The job captures locals by reference, which holds only because this thread waits for it. The
    // length is compared first, so a file of the wrong size is not hashed.
    auto checked = blocking_pool()
                       .spawn([&]() -> std::optional<model_integrity::HashCheckOutcome> {
                           std::error_code error;
                           const std::uint64_t length = fs::file_size(partial, error);
                           if (error || length != size)
                               return std::nullopt;
                           return model_integrity::sha256_file(partial, entry.sha256);
                       })
                       .wait();
    if (!checked || !*checked || (*checked)->kind == model_integrity::HashCheckOutcome::Kind::NotVerified) {
        // Keeping a bad file of full size would make each later run skip the transfer and fail
        // here again, so both files are deleted.
        remove_partial_files(partial, record);
        return Err(fail(DownloadErrorCategory::Corrupt));
    }
    const model_integrity::HashCheckOutcome outcome = std::move(**checked);
    // If the rename fails, the partial file and its record stay, and the next run can go directly
    // to verification.
    if (env.rename(partial, final_path))
        return Err(fail(DownloadErrorCategory::Other));
    std::error_code ignored;
    fs::remove(record, ignored);
    // The hash was taken under the partial name, so the entry is rebuilt for the final path.
    // Success without an entry is allowed and only means nothing gets cached.
    if (outcome.kind == model_integrity::HashCheckOutcome::Kind::Verified)
        return model_integrity::cache_entry_if_unchanged(outcome.entry, final_path, entry.sha256);
    return std::optional<CacheEntry>();
}

Status<DownloadFailure> run_model_download(const ProgressEmitter& emit, ModelDownloadState& state,
                                           std::string_view model_id, const RunOptions& options)
{
    const auto entry = model_manifest::manifest_lookup_owned(model_id);
    if (!entry)
        return Err(fail(DownloadErrorCategory::Other));
    const std::uint64_t size = entry->expected_size;
    // Reports the full size for complete and verifying, and 0 for error and cancelled. Past the
    // lookup, each return is preceded by one such closing event.
    auto closing = [&](DownloadPhase phase, std::optional<DownloadErrorCategory> category) {
        const std::uint64_t done = phase == DownloadPhase::Complete || phase == DownloadPhase::Verifying ? size : 0;
        emit({entry->id, done, size, phase, category});
    };

    // Makes this run visible to a cancel of all downloads, even while it waits in the queue.
    // Declared before the slot, so the slot is released first on return.
    DownloadRegistration registration(state);
    fs::path models_dir = options.models_dir;
    if (models_dir.empty()) {
        auto made = model_integrity::ensure_models_dir();
        if (!made) {
            closing(DownloadPhase::Error, DownloadErrorCategory::Other);
            return Err(fail(DownloadErrorCategory::Other));
        }
        models_dir = *made;
    } else {
        if (!platform::ensure_dir(models_dir)) {
            closing(DownloadPhase::Error, DownloadErrorCategory::Other);
            return Err(fail(DownloadErrorCategory::Other));
        }
    }

    // Blocks until this run is first in line and the slot is free; it comes back empty only when
    // cancelled. The slot is held to the end of the run, through hashing and the cache update.
    auto slot = TransferSlot::acquire(state, registration.id(), registration.token());
    if (!slot) {
        closing(DownloadPhase::Cancelled, DownloadErrorCategory::Cancelled);
        return Err(fail(DownloadErrorCategory::Cancelled));
    }

    const fs::path final_path = models_dir / entry->filename;
    std::error_code status_error;
    // Looked at only after the slot is taken, since an earlier run may have fetched the same model
    // during the wait. The status does not follow links, so a link under this name is not accepted
    // as the model.
    const auto status = fs::symlink_status(final_path, status_error);
    if (!status_error && fs::is_regular_file(status)) {
        std::error_code size_error;
        if (fs::file_size(final_path, size_error) == size && !size_error) {
            closing(DownloadPhase::Verifying, std::nullopt);
            auto good = blocking_pool()
                            .spawn([&] { return model_integrity::integrity_check_task(models_dir, final_path, *entry); })
                            .wait();
            // If the check does not pass, the run goes on to download, and the old file stays in
            // place until the rename.
            if (good && *good) {
                closing(DownloadPhase::Complete, std::nullopt);
                return Ok{};
            }
        }
    }

    diag::out("[Download] Starting download: " + entry->id);
    const DownloadEnv env =
        options.make_env ? options.make_env(registration.token()) : production_download_env(registration.token());
    auto result = download_model_file(*entry, models_dir, env, emit);
    if (result) {
        if (*result) {
            // Load, change and save happen while the slot is held, so runs sharing this state
            // don't overwrite each other's entries. A failed save does not fail the download.
            model_integrity::HashCache cache = model_integrity::integrity_cache_load(models_dir);
            cache.files[model_integrity::path_cache_key(final_path)] = **result;
            (void)model_integrity::integrity_cache_save(cache, models_dir);
        }
        diag::out("[Download] Complete: " + entry->id);
        closing(DownloadPhase::Complete, std::nullopt);
        return Ok{};
    }
    const DownloadFailure failure = result.error();
    diag::out("[Download] Failed: " + entry->id + " (" + std::string(log_name(failure.category)) + ")");
    // Cancelling gets its own phase so that it is not shown as an error. The event carries only
    // the category; byte counts for a full disk are in the returned failure.
    if (failure.category == DownloadErrorCategory::Cancelled)
        closing(DownloadPhase::Cancelled, DownloadErrorCategory::Cancelled);
    else
        closing(DownloadPhase::Error, failure.category);
    return Err(failure);
}

} // namespace scribolant::model_download
