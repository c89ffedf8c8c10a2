#pragma once
// Dialogs answered from a text file instead of a user, for driving
// `scribolant --serve --dialog-answers FILE` from scripts and browser tests.
//
// Every dialog takes FILE's next unused line, in the order the dialogs are
// shown:
//   file dialogs (folder, open, save)  the line is the chosen path; an empty
//                                      line is a cancel
//   ask                                "yes" is the first button, any other
//                                      line the second
//   message                            takes no line and returns
// When no line is left a file dialog answers dialog_unavailable_text and
// ask answers nothing (the caller reports it): a short file never hangs.
// FILE is read again at every dialog, so a script may append answers while
// the core runs; the lines already used stay used.
//
// Each dialog writes one standard-output line
//   [Dialog] <kind> "<title>" <suggested name or text> -> <answer>
// with kind folder, open, save, ask or message; the answer is the path,
// "cancel", "yes", "no", "ok" or "unavailable". A file dialog without a
// suggested name shows its start folder, else "-".

#include "common/result.h"
#include "platform/dialogs.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::config {

class AnswerFileDialogs final : public platform::DialogProvider {
public:
    // Fails with a clear text when FILE cannot be read now.
    static Result<std::shared_ptr<AnswerFileDialogs>, std::string> open(const std::filesystem::path& file);

    platform::DialogAnswer pick_folder(const platform::FolderDialog& dialog) override;
    platform::DialogAnswer pick_open_file(const platform::OpenFileDialog& dialog) override;
    platform::DialogAnswer pick_save_file(const platform::SaveFileDialog& dialog) override;

    // True for the first button; nothing when no line is left.
    std::optional<bool> ask(std::string_view title, std::string_view text);
    void message(std::string_view title, std::string_view text);

private:
    explicit AnswerFileDialogs(std::filesystem::path file) : m_file(std::move(file)) {}

    std::optional<std::string> next_line();
    platform::DialogAnswer pick_path(std::string_view kind, std::string_view title, std::string_view shown);

    std::filesystem::path m_file;
    std::mutex m_mutex;  // dialogs may be shown from several threads at once
    std::size_t m_used = 0;
};

} // namespace scribolant::config
