#include "audio_ingest/session_folder.h"

#include "platform/folders.h"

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

} // namespace scribolant::audio_ingest
