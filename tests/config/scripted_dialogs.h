#pragma once
// A dialog provider for tests: it records every dialog it is asked to show
// and answers each with the next scripted answer (a path, a cancel, or a
// failure to show). Single-threaded use only.

#include "platform/dialogs.h"

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace scribolant::config::test {

struct Cancel {};
struct CannotShow {
    std::string text;
};
using ScriptedAnswer = std::variant<std::filesystem::path, Cancel, CannotShow>;

class ScriptedDialogs final : public platform::DialogProvider {
public:
    std::deque<ScriptedAnswer> answers;
    std::vector<platform::FolderDialog> folders;
    std::vector<platform::OpenFileDialog> opens;
    std::vector<platform::SaveFileDialog> saves;

    std::size_t shown() const { return folders.size() + opens.size() + saves.size(); }

    platform::DialogAnswer pick_folder(const platform::FolderDialog& dialog) override
    {
        folders.push_back(dialog);
        return next();
    }
    platform::DialogAnswer pick_open_file(const platform::OpenFileDialog& dialog) override
    {
        opens.push_back(dialog);
        return next();
    }
    platform::DialogAnswer pick_save_file(const platform::SaveFileDialog& dialog) override
    {
        saves.push_back(dialog);
        return next();
    }

private:
    platform::DialogAnswer next()
    {
        if (answers.empty())
            return Err(std::string("no scripted answer left"));
        ScriptedAnswer answer = answers.front();
        answers.pop_front();
        if (auto* path = std::get_if<std::filesystem::path>(&answer))
            return std::optional<std::filesystem::path>(*path);
        if (auto* failure = std::get_if<CannotShow>(&answer))
            return Err(failure->text);
        return std::optional<std::filesystem::path>();
    }
};

} // namespace scribolant::config::test
