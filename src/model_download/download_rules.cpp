/*
 * Holds the rules for a resumable model download: which addresses are allowed, how a response is
 * judged, what is remembered about a partial file, and how failures and progress become JSON. The
 * PartialMeta carried by a Fresh decision can be stored with write_partial_meta, read back with
 * read_partial_meta, compared with the catalogue by partial_meta_matches and passed to
 * evaluate_download_response as the stored record. A record that cannot be read or parsed counts
 * as none. The functions keep no state between calls.
 */
#include "model_download/download_rules.h"

#include "common/header_text.h"
#include "platform/file.h"

#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <memory>

namespace scribolant::model_download {

namespace fs = std::filesystem;

// These texts are the values in the JSON that failure_value and event_value write, so changing one
// changes what a reader of that JSON must accept. The switch has no default, which lets a compiler
// warn about a new enumerator; the last return covers a value outside the enumeration.
std::string_view json_text(DownloadErrorCategory category)
{
    switch (category) {
    case DownloadErrorCategory::NoInternet: return "no_internet";
    case DownloadErrorCategory::Stalled: return "stalled";
    case DownloadErrorCategory::DiskFull: return "disk_full";
    case DownloadErrorCategory::Corrupt: return "corrupt";
    case DownloadErrorCategory::Other: return "other";
    case DownloadErrorCategory::Cancelled: return "cancelled";
    }
    return "other";
}

std::string_view log_name(DownloadErrorCategory category)
{
    switch (category) {
    case DownloadErrorCategory::NoInternet: return "NoInternet";
    case DownloadErrorCategory::Stalled: return "Stalled";
    case DownloadErrorCategory::DiskFull: return "DiskFull";
    case DownloadErrorCategory::Corrupt: return "Corrupt";
    case DownloadErrorCategory::Other: return "Other";
    case DownloadErrorCategory::Cancelled: return "Cancelled";
    }
    return "Other";
}

std::string_view json_text(DownloadPhase phase)
{
    switch (phase) {
    case DownloadPhase::Starting: return "starting";
    case DownloadPhase::Downloading: return "downloading";
    case DownloadPhase::Complete: return "complete";
    case DownloadPhase::Verifying: return "verifying";
    case DownloadPhase::Error: return "error";
    case DownloadPhase::Cancelled: return "cancelled";
    }
    return "error";
}

namespace {

json::Value optional_number(const std::optional<std::uint64_t>& value)
{
    return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value optional_text(const std::optional<std::string>& value)
{
    return value ? json::Value(*value) : json::Value(nullptr);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string_view trim_white(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

json::Value failure_value(const DownloadFailure& failure)
{
    json::Value value = json::Value::object();
    value["availableBytes"] = optional_number(failure.available_bytes);
    value["category"] = std::string(json_text(failure.category));
    value["neededBytes"] = optional_number(failure.needed_bytes);
    return value;
}

json::Value event_value(const DownloadProgressEvent& event)
{
    json::Value value = json::Value::object();
    value["modelId"] = event.model_id;
    value["bytesDownloaded"] = event.bytes_downloaded;
    value["totalBytes"] = event.total_bytes;
    // 50 of 200 bytes gives 25.0. A total of 0 gives 0.0 instead of a division by zero. The result
    // is not capped, so a count above the total gives more than 100.
    const double percentage = event.total_bytes == 0
        ? 0.0
        : static_cast<double>(event.bytes_downloaded) / static_cast<double>(event.total_bytes) * 100.0;
    value["percentage"] = std::isfinite(percentage) ? json::Value(percentage) : json::Value(nullptr);
    value["status"] = std::string(json_text(event.status));
    value["errorCategory"] =
        event.error_category ? json::Value(std::string(json_text(*event.error_category))) : json::Value(nullptr);
    return value;
}

// An absent header and one with characters outside the visible set give the same empty result, so
// callers treat an unusable validator as one the server never sent.
std::optional<std::string> validator_text(std::optional<std::string_view> header)
{
    if (!header || !is_visible_header_value(*header))
        return std::nullopt;
    return std::string(*header);
}

std::string partial_meta_text(const PartialMeta& meta)
{
    json::Value value = json::Value::object();
    value["url"] = meta.url;
    value["expected_size"] = meta.expected_size;
    // The hash is stored in lower case, whatever case the catalogue uses.
    value["sha256"] = ascii_lower(meta.sha256);
    value["etag"] = optional_text(meta.etag);
    value["last_modified"] = optional_text(meta.last_modified);
    return json::write(value, json::Style::Compact);
}

// Yields a record only when the text is JSON, the three required fields have the right types and
// the validators are usable. An absent or null etag or last_modified is accepted and stays empty.
std::optional<PartialMeta> parse_partial_meta(std::string_view text)
{
    auto node = json::parse(text);
    if (!node)
        return std::nullopt;
    auto record = json::Record::open(*node, "struct PartialMeta", {"url", "expected_size", "sha256", "etag", "last_modified"});
    if (!record)
        return std::nullopt;
    // TRY leaves the function it stands in with the error. The lambda gives it one that returns
    // json::Read, so that all field errors can be turned into nullopt in one place.
    auto read = [&]() -> json::Read<PartialMeta> {
        PartialMeta meta;
        meta.url = TRY(json::read_string(*TRY(record->required("url"))));
        meta.expected_size = TRY(json::read_u64(*TRY(record->required("expected_size"))));
        meta.sha256 = TRY(json::read_string(*TRY(record->required("sha256"))));
        if (const json::Node* etag = record->optional_non_null("etag"))
            meta.etag = TRY(json::read_string(*etag));
        if (const json::Node* modified = record->optional_non_null("last_modified"))
            meta.last_modified = TRY(json::read_string(*modified));
        return meta;
    };
    auto meta = read();
    if (!meta)
        return std::nullopt;
    // The validators go into If-Range verbatim.
    for (const auto* validator : {&meta->etag, &meta->last_modified})
        if (*validator && !is_visible_header_value(**validator))
            return std::nullopt;
    return std::move(meta).value();
}

std::optional<PartialMeta> read_partial_meta(const fs::path& path)
{
    auto file = platform::File::open_regular_read(path);
    if (!file)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        // A read error discards what was read so far, since a cut record must not be taken for a
        // whole one. A count of 0 is the end of the file.
        auto got = file->read_some(buffer, sizeof buffer);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        text.append(buffer, *got);
        // The limit is 1048576 bytes and is tested after each block of at most 4096, so an
        // oversized file is given up soon after it passes the limit.
        if (text.size() > (1u << 20))
            return std::nullopt;  // no record is this large
    }
    return parse_partial_meta(text);
}

// The address must be equal byte for byte, while the hash may differ in letter case. The
// validators play no part here, as the catalogue entry is not compared on them; they are weighed
// against the response later.
bool partial_meta_matches(const PartialMeta& meta, const model_manifest::ResolvedModel& entry)
{
    return meta.url == entry.url && meta.expected_size == entry.expected_size &&
           ascii_equal_ignoring_case(meta.sha256, entry.sha256);
}

// Replaces any earlier record at this path. A failure part-way can leave an incomplete file
// behind, which parse_partial_meta refuses if it is not valid JSON.
Status<DownloadFailure> write_partial_meta(const fs::path& path, const PartialMeta& meta)
{
    auto file = platform::File::create_truncate(path);
    if (!file)
        return Err(classify_io_error(file.error(), 0, std::nullopt));
    if (auto written = file->write_all(partial_meta_text(meta)); !written)
        return Err(classify_io_error(written.error(), 0, std::nullopt));
    // Closing is checked as well, because some file systems report a failed write only then.
    if (auto closed = file->close(); !closed)
        return Err(classify_io_error(closed.error(), 0, std::nullopt));
    return Ok{};
}

// Errors are ignored for both, so a missing or locked partial file does not keep the record from
// being removed.
void remove_partial_files(const fs::path& partial, const fs::path& record)
{
    std::error_code ignored;
    fs::remove(partial, ignored);
    fs::remove(record, ignored);
}

DownloadFailure classify_io_error(std::error_code error, std::uint64_t needed, std::optional<std::uint64_t> available)
{
    // A used-up quota counts as a full disk. std::errc has no constant for EDQUOT, so its number
    // is compared directly, and only within the two categories where that number is an errno
    // value.
    const bool disk_full = error == std::errc::no_space_on_device ||
                           (error.category() == std::generic_category() && error.value() == EDQUOT) ||
                           (error.category() == std::system_category() && error.value() == EDQUOT);
    if (disk_full)
        return {DownloadErrorCategory::DiskFull, needed, available};
    return DownloadFailure::of(DownloadErrorCategory::Other);
}

// Accepts an address only when libcurl can parse it, the scheme is https and the host is in the
// allowed list or is a subdomain of an entry. The host is taken from the parsed address and not
// searched for in the text, so an allowed name in the path or the user part does not count.
bool validate_download_url(std::string_view url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle)
        return false;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return false;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value)
            return std::nullopt;
        std::string out(value);
        // libcurl allocates the part and leaves it to the caller, so it is copied first and then
        // released with curl_free.
        curl_free(value);
        return out;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    if (!scheme || ascii_lower(*scheme) != "https")
        return false;
    const auto host = part(CURLUPART_HOST);
    if (!host || host->empty())
        return false;
    const std::string lowered = ascii_lower(*host);
    for (std::string_view allowed : allowed_download_hosts) {
        if (lowered == allowed)
            return true;
        // The dot must stand right before the allowed name, or a longer name that merely ends in
        // the same letters would pass. For an entry of 11 characters and a host of 15, the dot is
        // expected at index 3. The size test requires at least one character before the dot and
        // keeps the index in range.
        if (lowered.size() > allowed.size() + 1 && lowered.ends_with(allowed) &&
            lowered[lowered.size() - allowed.size() - 1] == '.')
            return true;
    }
    return false;
}

// Fresh means the body is the whole file and brings a new record, Resume means it continues the
// partial file, Restart means the partial file cannot be continued, and Fail ends with a category.
// The category has meaning only with Fail; elsewhere Other just fills the field.
ResponseDecision evaluate_download_response(const ResponseHead& head, std::uint64_t offset,
                                            const model_manifest::ResolvedModel& entry,
                                            const std::optional<PartialMeta>& stored)
{
    using Kind = ResponseDecision::Kind;
    const auto etag = validator_text(head.etag);
    const auto last_modified = validator_text(head.last_modified);
    if (head.status == 200) {
        // A length that differs from the catalogue's shows a different file before any of the body
        // is read. A missing length is accepted.
        if (head.content_length && *head.content_length != entry.expected_size)
            return {Kind::Fail, std::nullopt, DownloadErrorCategory::Corrupt};
        return {Kind::Fresh, PartialMeta{entry.url, entry.expected_size, ascii_lower(entry.sha256), etag, last_modified},
                DownloadErrorCategory::Other};
    }
    // A partial response is considered only when a range was asked for. With offset 0 a 206 falls
    // through to Fail.
    if (head.status == 206 && offset > 0) {
        const std::uint64_t size = entry.expected_size;
        // For offset 100 and size 1000 the header must read "bytes 100-999/1000", so a range that
        // starts elsewhere, stops early or names another total is not appended. Size 0 is handled
        // apart because 0 - 1 would wrap.
        const std::string expected = "bytes " + std::to_string(offset) + "-" + std::to_string(size == 0 ? 0 : size - 1) +
                                     "/" + std::to_string(size);
        const auto range = validator_text(head.content_range);
        const bool range_ok = range && trim_white(*range) == expected;
        if (!stored)
            return {Kind::Restart, std::nullopt, DownloadErrorCategory::Other};
        auto matches = [&](const std::optional<std::string>& mine, const std::optional<std::string>& theirs) {
            // Dereferences mine without a test, so it may be called only with a stored validator
            // that is present. Both the validator and the range must agree to resume.
            return theirs && *theirs == *mine && range_ok ? Kind::Resume : Kind::Restart;
        };
        // A stored etag decides alone. If the response has no etag the answer is Restart, even
        // when last_modified is equal.
        if (stored->etag)
            return {matches(stored->etag, etag), std::nullopt, DownloadErrorCategory::Other};
        if (stored->last_modified)
            return {matches(stored->last_modified, last_modified), std::nullopt, DownloadErrorCategory::Other};
        // Without any stored validator nothing shows that the server still has the same file, so
        // the download starts over.
        return {Kind::Restart, std::nullopt, DownloadErrorCategory::Other};
    }
    // The server cannot serve the requested range, for example when the offset is at or past the
    // end of its file.
    if (head.status == 416)
        return {Kind::Restart, std::nullopt, DownloadErrorCategory::Other};
    return {Kind::Fail, std::nullopt, DownloadErrorCategory::Other};
}

// Deletes partial files and records whose model is no longer in the catalogue and returns how many
// files went. A partial and its record count as two. A folder that cannot be opened gives 0, and a
// file that cannot be removed is passed over.
std::uint32_t cleanup_partials(const fs::path& models_dir, const std::vector<std::string>& catalogue_filenames)
{
    constexpr std::string_view record_suffix = ".download.meta.json";
    constexpr std::string_view partial_suffix = ".download";
    std::uint32_t deleted = 0;
    std::error_code error;
    // The overloads with an error code are used so that a failing folder ends the loop instead of
    // throwing.
    for (fs::directory_iterator it(models_dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        const auto status = it->symlink_status(status_error);
        if (status_error || fs::is_directory(status) || fs::is_symlink(status))
            continue;
        const std::string name = it->path().filename().string();
        // A view into name, so it is valid only within this pass. For "a.bin.download" and
        // "a.bin.download.meta.json" the stem is "a.bin" in both cases, which is compared with the
        // catalogue's file names.
        std::string_view stem;
        if (name.ends_with(record_suffix))
            stem = std::string_view(name).substr(0, name.size() - record_suffix.size());
        else if (name.ends_with(partial_suffix))
            stem = std::string_view(name).substr(0, name.size() - partial_suffix.size());
        else
            continue;
        bool kept = false;
        for (const std::string& filename : catalogue_filenames)
            kept = kept || stem == filename;
        // The name is joined to models_dir again for the removal, so names holding a separator or
        // ".." are left alone to keep the deletion inside that folder.
        if (kept || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            continue;
        std::error_code remove_error;
        if (fs::remove(models_dir / name, remove_error) && !remove_error)
            ++deleted;
    }
    return deleted;
}

} // namespace scribolant::model_download
