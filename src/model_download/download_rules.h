#pragma once
// The records and pure rules every model download shares: the failure
// categories and phases, the failure value the page receives, the progress
// event, the resume record beside a partial file, which URLs a download may
// fetch (also on redirects), and what the first answer of a request means
// for the partial file.

#include "common/json/json.h"
#include "common/result.h"
#include "model_manifest/model_manifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace scribolant::model_download {

enum class DownloadErrorCategory { NoInternet, Stalled, DiskFull, Corrupt, Other, Cancelled };
std::string_view json_text(DownloadErrorCategory category);  // "no_internet" ...
std::string_view log_name(DownloadErrorCategory category);   // "NoInternet" ...

enum class DownloadPhase { Starting, Downloading, Complete, Verifying, Error, Cancelled };
std::string_view json_text(DownloadPhase phase);

struct DownloadFailure {
    DownloadErrorCategory category = DownloadErrorCategory::Other;
    std::optional<std::uint64_t> needed_bytes;     // disk_full only
    std::optional<std::uint64_t> available_bytes;  // disk_full only, not always

    static DownloadFailure of(DownloadErrorCategory category) { return {category, std::nullopt, std::nullopt}; }
    bool operator==(const DownloadFailure&) const = default;
};
// {"availableBytes", "category", "neededBytes"} in this order.
json::Value failure_value(const DownloadFailure& failure);

struct DownloadProgressEvent {
    std::string model_id;  // canonical
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t total_bytes = 0;
    DownloadPhase status = DownloadPhase::Starting;
    std::optional<DownloadErrorCategory> error_category;
};
inline constexpr std::string_view download_progress_event = "download-progress";
// The payload; "percentage" is done / total * 100 unrounded (0 for a total
// of 0).
json::Value event_value(const DownloadProgressEvent& event);

// The resume record "<filename>.download.meta.json".
struct PartialMeta {
    std::string url;
    std::uint64_t expected_size = 0;
    std::string sha256;  // lower case when written
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool operator==(const PartialMeta&) const = default;
};

// A header value as a validator: only when every byte is a tab or visible
// ASCII (anything else could carry a line break into a request header).
std::optional<std::string> validator_text(std::optional<std::string_view> header);

// Compact JSON, every key present.
std::string partial_meta_text(const PartialMeta& meta);
// None for unparsable text, a missing or mistyped required key, a repeated
// key, or a validator that is not visible ASCII (such a record could inject
// request headers through If-Range; it counts as no record).
std::optional<PartialMeta> parse_partial_meta(std::string_view text);
std::optional<PartialMeta> read_partial_meta(const std::filesystem::path& path);
// Whether a record describes this entry's file: same URL and size, same
// digest ignoring letter case.
bool partial_meta_matches(const PartialMeta& meta, const model_manifest::ResolvedModel& entry);
Status<DownloadFailure> write_partial_meta(const std::filesystem::path& path, const PartialMeta& meta);

// Deletes both files; every error is ignored.
void remove_partial_files(const std::filesystem::path& partial, const std::filesystem::path& record);

// Disk full (ENOSPC, EDQUOT) gives {disk_full, needed, available}; anything
// else {other}.
DownloadFailure classify_io_error(std::error_code error, std::uint64_t needed,
                                  std::optional<std::uint64_t> available);

// The model hub's hosts; a URL may name one of them or a subdomain.
inline constexpr std::string_view allowed_download_hosts[] = {"huggingface.co", "hf.co"};
// An absolute https URL whose host is allowed.
bool validate_download_url(std::string_view url);

// The first answer of a request, as the decision reads it.
struct ResponseHead {
    long status = 0;
    std::optional<std::string> etag;           // raw header values
    std::optional<std::string> last_modified;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> content_length;
};

struct ResponseDecision {
    enum class Kind { Fresh, Resume, Restart, Fail };
    Kind kind = Kind::Fail;
    std::optional<PartialMeta> meta;  // Fresh
    DownloadErrorCategory category = DownloadErrorCategory::Other;  // Fail
};
ResponseDecision evaluate_download_response(const ResponseHead& head, std::uint64_t offset,
                                            const model_manifest::ResolvedModel& entry,
                                            const std::optional<PartialMeta>& stored);

// Deletes partial files and resume records directly in the folder whose
// stem names no catalogue file; returns how many deletions succeeded.
std::uint32_t cleanup_partials(const std::filesystem::path& models_dir,
                               const std::vector<std::string>& catalogue_filenames);

} // namespace scribolant::model_download
