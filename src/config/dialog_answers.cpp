/*
 * Answers dialogs with the lines of a text file. The pick functions reduce their dialog to a kind,
 * a title and a shown text and meet in pick_path; ask works the same way but reads its line as yes
 * or no. next_line reads the whole file again and m_used remembers how many lines are spent. The
 * mutex is held from taking a line until its report is printed, so no line is given out twice and
 * the output keeps the order of the answers.
 */
#include "config/dialog_answers.h"

#include "common/diag.h"

#include <fstream>
#include <vector>

namespace scribolant::config {

namespace fs = std::filesystem;

namespace {

Result<std::vector<std::string>, std::string> read_lines(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Err("cannot read the dialog answers file " + file.string());
    std::vector<std::string> lines;
    std::string line;
    // getline also yields a last line that has no newline yet, so a script must append an answer
    // in one piece: half a path would be taken as it stands and counted as used.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

void report(std::string_view kind, std::string_view title, std::string_view shown, std::string_view answer)
{
    diag::out("[Dialog] " + std::string(kind) + " \"" + diag::one_line(title) + "\" " +
              (shown.empty() ? std::string("-") : diag::one_line(shown)) + " -> " + diag::one_line(answer));
}

std::string start_folder_of(const std::optional<fs::path>& folder) { return folder ? folder->string() : std::string(); }

} // namespace

Result<std::shared_ptr<AnswerFileDialogs>, std::string> AnswerFileDialogs::open(const fs::path& file)
{
    // Read only to fail early; the lines are dropped, since next_line reads the file again.
    TRY(read_lines(file));
    return std::shared_ptr<AnswerFileDialogs>(new AnswerFileDialogs(file));
}

// Called under m_mutex.
std::optional<std::string> AnswerFileDialogs::next_line()
{
    auto lines = read_lines(m_file);
    if (!lines) {
        diag::err("[Dialog] " + lines.error());
        return std::nullopt;
    }
    if (m_used >= lines->size())
        return std::nullopt;
    // m_used moves only when a line is handed out, so a dialog that finds none spends nothing and
    // a line appended later answers the next one. With m_used 2 and three lines, the third is
    // returned and m_used becomes 3.
    return std::move((*lines)[m_used++]);
}

platform::DialogAnswer AnswerFileDialogs::pick_path(std::string_view kind, std::string_view title, std::string_view shown)
{
    std::lock_guard lock(m_mutex);
    auto line = next_line();
    if (!line) {
        report(kind, title, shown, "unavailable");
        return Err(std::string(platform::dialog_unavailable_text));
    }
    report(kind, title, shown, line->empty() ? "cancel" : *line);
    // A cancel is a success without a path, unlike the error returned when no line is left.
    if (line->empty())
        return std::optional<fs::path>();
    return std::optional<fs::path>(fs::path(*line));
}

platform::DialogAnswer AnswerFileDialogs::pick_folder(const platform::FolderDialog& dialog)
{
    return pick_path("folder", dialog.title, start_folder_of(dialog.start_folder));
}

platform::DialogAnswer AnswerFileDialogs::pick_open_file(const platform::OpenFileDialog& dialog)
{
    return pick_path("open", dialog.title, start_folder_of(dialog.start_folder));
}

platform::DialogAnswer AnswerFileDialogs::pick_save_file(const platform::SaveFileDialog& dialog)
{
    return pick_path("save", dialog.title,
                     dialog.suggested_name.empty() ? start_folder_of(dialog.start_folder) : dialog.suggested_name);
}

std::optional<bool> AnswerFileDialogs::ask(std::string_view title, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    auto line = next_line();
    if (!line) {
        report("ask", title, text, "unavailable");
        return std::nullopt;
    }
    const bool yes = *line == "yes";
    report("ask", title, text, yes ? "yes" : "no");
    return yes;
}

void AnswerFileDialogs::message(std::string_view title, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    report("message", title, text, "ok");
}

} // namespace scribolant::config
