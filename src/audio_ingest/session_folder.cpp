/*
 * Builds the paths of the session folders below the temporary root and sweeps out staging files
 * left in them; no session folder is created here.
 */
#include "audio_ingest/session_folder.h"

#include "atomic_file/atomic_file.h"
#include "platform/folders.h"

#include <system_error>

namespace scribolant::audio_ingest {

Result<std::filesystem::path, std::string> sessions_root()
{
    auto root = TRY(platform::temp_dir());
    return root / std::string(sessions_folder_name);
}

std::filesystem::path session_folder(const std::filesystem::path& sessions, std::string_view safe_id)
{
    return sessions / std::string(safe_id);
}

void cleanup_abandoned_hand_offs(const std::filesystem::path& sessions)
{
    std::error_code ec;
    // Errors are taken as codes: a missing root ends the loop at once, and an entry whose type
    // cannot be read is skipped.
    for (std::filesystem::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // Only real folders: a link could lead the sweep out of our root.
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec))
            atomic_file::cleanup_abandoned_staging_files(it->path());
    }
}

} // namespace scribolant::audio_ingest
