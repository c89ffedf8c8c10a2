/*
 * Carries a page request to a native dialog and the chosen path back as text. Each command fills
 * in a dialog description, lets the DialogProvider show it and passes the answer through
 * page_path, where a cancel stays an empty optional; a provider error returns before that. The
 * save command alone goes on to write: write_chosen_file checks the target, writes through a
 * staging file, and has system_part shorten the writer's errors for the page.
 */
#include "config/dialog_commands.h"

#include "atomic_file/atomic_file.h"
#include "common/utf8.h"
#include "config/config.h"
#include "platform/file.h"

#include <filesystem>
#include <system_error>

namespace scribolant::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view save_failed = "Bestand opslaan mislukt: ";

std::optional<std::string> page_path(const std::optional<fs::path>& path)
{
    if (!path)
        return std::nullopt;
    return utf8::decode_lossy(path->native());
}

// The writer's texts name its own steps ("atomic_file: rename failed: ...");
// the page gets only the system's message after them.
std::string system_part(const std::string& text)
{
    // For example "atomic_file: rename failed: No space left" loses its first 13 characters, then
    // everything through the first "failed: ", leaving "No space left". A text with neither marker
    // comes back whole.
    std::string_view rest = text;
    constexpr std::string_view writer = "atomic_file: ";
    if (rest.starts_with(writer))
        rest.remove_prefix(writer.size());
    constexpr std::string_view step = "failed: ";
    if (const auto at = rest.find(step); at != std::string_view::npos)
        rest.remove_prefix(at + step.size());
    return std::string(rest);
}

Status<std::string> write_chosen_file(const fs::path& path, std::string_view data)
{
    std::error_code error;
    const fs::file_status existing = fs::status(path, error);
    // A status that cannot be read counts as no existing file: the read-only check and the copying
    // of permissions are skipped, and the write is left to succeed or fail by itself.
    const bool exists = !error && fs::exists(existing);
    // Any one of the three bits is enough: mode 0644 leaves 0200 and passes, 0444 leaves nothing
    // and is refused.
    const fs::perms write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    // The rename that replaces the file would pass over a read-only mark, so
    // the mark is honoured here, as an in-place write would honour it.
    if (exists && fs::is_regular_file(existing) && (existing.permissions() & write_bits) == fs::perms::none)
        return Err(std::string(save_failed) +
                   platform::system_error_text(std::make_error_code(std::errc::permission_denied)));

    auto written = atomic_file::atomic_write_streamed(path, [&](platform::File& staging) -> Status<std::string> {
        if (auto all = staging.write_all(data); !all)
            return Err(platform::system_error_text(all.error()));
        // A replaced file keeps who may read it.
        if (exists) {
            // Set on the staging file, before the rename, so the target does not first appear with
            // other permissions. A failure here does not fail the save.
            std::error_code ignored;
            fs::permissions(staging.path(), existing.permissions(), ignored);
        }
        return Ok{};
    });
    if (!written)
        return Err(std::string(save_failed) + system_part(written.error()));
    return Ok{};
}

} // namespace

Result<std::optional<std::string>, std::string> select_folder(const std::optional<std::string>& start_path,
                                                              platform::DialogProvider& dialogs)
{
    platform::FolderDialog dialog;
    dialog.title = std::string(select_folder_title);
    if (start_path && !start_path->empty()) {
        // A start path that does not exist leaves start_folder unset, and the dialog is still
        // shown.
        std::error_code error;
        const fs::path path(*start_path);
        if (fs::exists(path, error) && !error)
            dialog.start_folder = path;
    }
    return page_path(TRY(dialogs.pick_folder(dialog)));
}

Result<std::optional<std::string>, std::string> open_file_dialog(std::string_view filter_name,
                                                                 const std::vector<std::string>& filter_extensions,
                                                                 platform::DialogProvider& dialogs)
{
    platform::OpenFileDialog dialog;
    dialog.title = std::string(open_file_title);
    dialog.filter = platform::FileFilter{std::string(filter_name), filter_extensions};
    return page_path(TRY(dialogs.pick_open_file(dialog)));
}

Result<std::optional<std::string>, std::string> save_file_dialog(std::string_view suggested_name,
                                                                 const std::vector<std::uint8_t>& data,
                                                                 std::string_view filter_name,
                                                                 const std::vector<std::string>& filter_extensions,
                                                                 const std::optional<std::string>& directory,
                                                                 auth::AuthState& state,
                                                                 platform::DialogProvider& dialogs)
{
    // Must stay first: a refused caller then causes no folder, no dialog and no write.
    TRY(auth::require_auth_text(state));

    platform::SaveFileDialog dialog;
    dialog.title = std::string(save_file_title);
    dialog.suggested_name = std::string(suggested_name);
    dialog.filter = platform::FileFilter{std::string(filter_name), filter_extensions};
    // The folder is created even if the user cancels afterwards. A missing, blank or unusable
    // directory only leaves the start folder unset.
    dialog.start_folder = ensure_parent_dir(directory);

    const std::optional<fs::path> chosen = TRY(dialogs.pick_save_file(dialog));
    if (!chosen)
        return std::optional<std::string>();
    // The length goes along with the pointer, so bytes of value 0 inside the data are kept.
    TRY(write_chosen_file(*chosen, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    return page_path(chosen);
}

} // namespace scribolant::config
