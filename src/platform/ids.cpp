/*
 * Reduces outside text and paths to forms fit for file names and path comparison: ids pass a
 * byte-wise allow-list, while paths are resolved on disk first and lose their prefix only
 * afterwards.
 */
#include "platform/ids.h"

namespace fs = std::filesystem;

namespace scribolant::platform {

namespace {
constexpr std::size_t max_id_length = 64;
constexpr std::string_view verbatim_prefix = "\\\\?\\";

bool allowed_in_id(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}
} // namespace

std::string sanitize_id(std::string_view id)
{
    // Bytes of multi-byte UTF-8 sequences are never ASCII, so a byte walk
    // drops non-ASCII characters whole.
    std::string kept;
    for (char c : id) {
        if (kept.size() == max_id_length)
            break;
        // Dots and slashes go too, so "../a b" becomes "ab"; different inputs can therefore end up
        // as the same id.
        if (allowed_in_id(c))
            kept.push_back(c);
    }
    return kept;
}

std::string strip_verbatim_prefix(std::string_view text)
{
    if (text.substr(0, verbatim_prefix.size()) == verbatim_prefix)
        text.remove_prefix(verbatim_prefix.size());
    return std::string(text);
}

Result<fs::path, std::error_code> canonicalize_without_verbatim_prefix(const fs::path& path)
{
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return Err(ec);
    std::string text = canonical.string();
    // compare() clips to the text's length, so a path shorter than the prefix just counts as
    // different.
    if (text.compare(0, verbatim_prefix.size(), verbatim_prefix) == 0)
        return fs::path(strip_verbatim_prefix(text));
    return canonical;
}

} // namespace scribolant::platform
