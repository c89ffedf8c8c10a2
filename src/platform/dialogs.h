#pragma once
// The operating system's file and folder choosers (GTK's native file
// chooser here; IFileDialog elsewhere). A provider only asks the user for a
// place; reading and writing files is the caller's business.
//
// Every call blocks until the dialog closes, so call it from a worker thread.
// Two dialogs may be open at once. A call answers the chosen path, nothing
// when the user cancels, or an error text when no dialog could be shown.

#include "common/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::platform {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot, in display order
};

struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> start_folder;
};

struct OpenFileDialog {
    std::string title;
    FileFilter filter;
    std::optional<std::filesystem::path> start_folder;
};

struct SaveFileDialog {
    std::string title;
    std::string suggested_name;
    FileFilter filter;
    std::optional<std::filesystem::path> start_folder;
};

using DialogAnswer = Result<std::optional<std::filesystem::path>, std::string>;

class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    virtual DialogAnswer pick_folder(const FolderDialog& dialog) = 0;
    virtual DialogAnswer pick_open_file(const OpenFileDialog& dialog) = 0;
    virtual DialogAnswer pick_save_file(const SaveFileDialog& dialog) = 0;
};

inline constexpr std::string_view dialog_unavailable_text =
    "Bestandsdialoog kan niet worden geopend: er is geen venster";

// The native dialogs, shown without an owner window on the window's main
// loop. Create it on the main thread after the window toolkit has started;
// without a display (the browser transport, tests) every call answers
// dialog_unavailable_text. Calls from the main thread itself run the dialog
// in a nested loop; calls from other threads wait for the main loop.
std::unique_ptr<DialogProvider> native_dialogs();

} // namespace scribolant::platform
