#include "platform/dialogs.h"

#include <gtest/gtest.h>

namespace {

// Tests never start the window toolkit, so there is no display to show a
// dialog on: every call must say so rather than pass for a cancel.
TEST(NativeDialogs, WithoutADisplayEveryDialogIsReportedUnavailable)
{
    auto dialogs = scribolant::platform::native_dialogs();
    const std::string text(scribolant::platform::dialog_unavailable_text);

    auto folder = dialogs->pick_folder({"Selecteer exportmap", std::nullopt});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), text);

    auto open = dialogs->pick_open_file({"Bestand selecteren", {"Audio", {"wav"}}, std::nullopt});
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), text);

    auto save = dialogs->pick_save_file({"Opslaan als", "notulen.docx", {"Word", {"docx"}}, std::nullopt});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error(), text);
}

} // namespace
