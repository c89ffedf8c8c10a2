// Dialogs answered from a file: each dialog takes the next line, message
// takes none, a short file answers "unavailable" instead of waiting, and
// each dialog prints one line saying what it was asked and what it answered.

#include "common/diag.h"
#include "config/dialog_answers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace scribolant::config {
namespace {

namespace fs = std::filesystem;
using platform::dialog_unavailable_text;

// Binary mode keeps the line ends exactly as the test wrote them, \r\n included. A fresh folder
// per call keeps the files of different tests apart.
fs::path answers_file(const std::string& text)
{
    const fs::path file = testing::make_temp_dir("answers") / "answers.txt";
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// The answer as the [Dialog] line would name it.
std::string shown(const platform::DialogAnswer& answer)
{
    // An answer has three states: an error, a success without a path, which is a cancel, and a
    // success with a path. Only the fixed unavailable text is shortened; another error keeps its
    // words, so a failing comparison shows them.
    if (!answer)
        return answer.error() == dialog_unavailable_text ? "unavailable" : "error: " + answer.error();
    return *answer ? (*answer)->string() : "cancel";
}

TEST(DialogAnswers, EachDialogTakesTheNextLineAndSaysSo)
{
    // Six lines for the six dialogs that get an answer. The \r before the first line end is not
    // part of the path, and the empty second line means cancel. The message between the saves and
    // the questions uses no line, so "yes" still reaches the first question.
    const fs::path file = answers_file("/tmp/out/backup.sbbackup\r\n\nyes\nnee\n/home/an/export\n/tmp/in.sbbackup\n");
    auto dialogs = AnswerFileDialogs::open(file);
    ASSERT_TRUE(dialogs) << dialogs.error();
    // The capture has to exist before the first dialog, or that dialog's line would be missing
    // from the list compared at the end.
    diag::Capture capture;
    std::vector<std::string> answers;
    platform::SaveFileDialog save{"Back-up opslaan", "scribolant-backup.sbbackup", {"Back-up", {"sbbackup"}}, "/tmp"};
    answers.push_back(shown((*dialogs)->pick_save_file(save)));
    answers.push_back(shown((*dialogs)->pick_save_file(save)));
    (*dialogs)->message("Klaar", "Back-up opgeslagen\nin twee regels");
    // Comparing with optional true turns both false and nullopt into "no". The printed lines below
    // keep them apart: "-> no" is a real answer, "-> unavailable" is none.
    answers.push_back((*dialogs)->ask("Doorgaan?", "Weet u het zeker?") == std::optional<bool>(true) ? "yes" : "no");
    answers.push_back((*dialogs)->ask("Doorgaan?", "Nog eens?") == std::optional<bool>(true) ? "yes" : "no");
    answers.push_back(shown((*dialogs)->pick_folder({"Selecteer exportmap", std::nullopt})));
    answers.push_back(shown((*dialogs)->pick_open_file({"Back-up openen", {"Back-up", {"sbbackup"}}, "/home/an"})));
    // Nothing left: no wait, no made-up answer.
    answers.push_back(shown((*dialogs)->pick_open_file({"Back-up openen", {"Back-up", {"sbbackup"}}, std::nullopt})));
    EXPECT_EQ((*dialogs)->ask("Laatste", "Nog een?"), std::nullopt);

    EXPECT_EQ(answers, (std::vector<std::string>{"/tmp/out/backup.sbbackup", "cancel", "yes", "no", "/home/an/export",
                                                 "/tmp/in.sbbackup", "unavailable"}));
    // Nine dialogs give nine lines, the message and the last question included. A save prints its
    // suggested name, while folder and open print the start folder, or "-" without one. The line
    // break in the message becomes a space, so each dialog stays on one line.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "[Dialog] save \"Back-up opslaan\" scribolant-backup.sbbackup -> /tmp/out/backup.sbbackup",
                  "[Dialog] save \"Back-up opslaan\" scribolant-backup.sbbackup -> cancel",
                  "[Dialog] message \"Klaar\" Back-up opgeslagen in twee regels -> ok",
                  "[Dialog] ask \"Doorgaan?\" Weet u het zeker? -> yes",
                  "[Dialog] ask \"Doorgaan?\" Nog eens? -> no",
                  "[Dialog] folder \"Selecteer exportmap\" - -> /home/an/export",
                  "[Dialog] open \"Back-up openen\" /home/an -> /tmp/in.sbbackup",
                  "[Dialog] open \"Back-up openen\" - -> unavailable",
                  "[Dialog] ask \"Laatste\" Nog een? -> unavailable",
              }));
}

TEST(DialogAnswers, LinesAppendedWhileRunningAreUsedAndUsedLinesStayUsed)
{
    const fs::path file = answers_file("");
    auto dialogs = AnswerFileDialogs::open(file);
    ASSERT_TRUE(dialogs) << dialogs.error();
    diag::Capture capture;
    // An empty file is a valid start. The unavailable answer uses up no line: the first line
    // appended later still goes to the next dialog.
    EXPECT_EQ(shown((*dialogs)->pick_folder({"Map", std::nullopt})), "unavailable");
    // Appending keeps the used lines in place. The temporary stream closes at the end of the
    // statement, so the text is on disk before the next dialog asks.
    std::ofstream(file, std::ios::app) << "/a\n";
    EXPECT_EQ(shown((*dialogs)->pick_folder({"Map", std::nullopt})), "/a");
    std::ofstream(file, std::ios::app) << "/b";  // the last line needs no line end
    EXPECT_EQ(shown((*dialogs)->pick_folder({"Map", std::nullopt})), "/b");
    // The unterminated last line counts as used once it is given, so /b is not answered twice.
    EXPECT_EQ(shown((*dialogs)->pick_folder({"Map", std::nullopt})), "unavailable");
}

TEST(DialogAnswers, AFileThatCannotBeReadIsAClearErrorNotAHang)
{
    const fs::path missing = testing::make_temp_dir("answers") / "missing.txt";
    auto opened = AnswerFileDialogs::open(missing);
    ASSERT_FALSE(opened);
    // The message has to name the path, so that a mistyped file name can be recognised.
    EXPECT_NE(opened.error().find(missing.string()), std::string::npos) << opened.error();

    // Gone after start: each dialog reports it and answers unavailable.
    const fs::path file = answers_file("/a\n");
    auto dialogs = AnswerFileDialogs::open(file);
    ASSERT_TRUE(dialogs);
    fs::remove(file);
    diag::Capture capture;
    EXPECT_EQ(shown((*dialogs)->pick_folder({"Map", std::nullopt})), "unavailable");
    EXPECT_EQ((*dialogs)->ask("Vraag", "Ja?"), std::nullopt);
    const auto lines = capture.texts();
    // Two dialogs with two lines each: first the read error, then the dialog's usual line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[Dialog] cannot read the dialog answers file " + file.string());
}

} // namespace
} // namespace scribolant::config
