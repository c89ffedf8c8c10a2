// `scribolant --serve --dialog-answers FILE`: the page's dialogs answered
// from the file through the browser transport, each printed as one line;
// a file that cannot be read stops start-up with a clear error.

#include "support/run_program.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace st = scribolant::testing;

namespace {

TEST(DialogAnswersServe, TheBuiltinAndFileDialogsAnswerFromTheFile)
{
    const fs::path dir = st::make_temp_dir("answers");
    const fs::path file = dir / "answers.txt";
    // Answers are taken in order: "yes" for the first question, the folder for the first folder
    // dialog, and the blank line for the second, which counts as cancel. The temporary stream
    // closes at the end of this statement, so the whole file is on disk before the program starts.
    std::ofstream(file) << "yes\n" << dir.string() << "\n\n";
    auto served = st::start_served_core(st::private_executable(), {}, {"--dialog-answers", file.string()});
    ASSERT_NE(served.port, 0) << served.output;
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(120));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    // Status and body are joined into one string, so a single comparison checks both, and a lost
    // connection shows up as a readable mismatch.
    auto call = [&](const std::string& command, const std::string& body) {
        auto r = client.Post("/ipc/" + command, auth, body, "application/json");
        return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
    };

    EXPECT_EQ(call("plugin:dialog|ask", R"({"message":"Doorgaan?","title":"Import"})"), "200 true");
    // A message has nothing to choose and uses no line of the file: the folder call after it still
    // gets the second line.
    EXPECT_EQ(call("plugin:dialog|message", R"({"message":"Klaar","title":"Import"})"), "200 null");
    // The path is quoted by hand, which holds as long as it has no characters that JSON escapes.
    EXPECT_EQ(call("select_folder", "{}"), "200 \"" + dir.string() + "\"");
    EXPECT_EQ(call("select_folder", "{}"), "200 null");
    // The file is used up: a clear refusal, at once.
    EXPECT_EQ(call("plugin:dialog|ask", R"({"message":"Nog een?"})"),
              "400 \"Dit is niet beschikbaar zonder venster van Scribolant\"");

    ASSERT_EQ(::kill(static_cast<pid_t>(served.child.pid()), SIGTERM), 0);
    EXPECT_TRUE(served.child.wait_for(std::chrono::seconds(60)));
    // The log shows "-" for a folder dialog without a message and an empty pair of quotes for a
    // question without a title. The refused question is logged too, as unavailable. The newline at
    // the end of each text pins the answer as the last thing on its line.
    for (const std::string& line :
         std::vector<std::string>{"[Dialog] ask \"Import\" Doorgaan? -> yes\n", "[Dialog] message \"Import\" Klaar -> ok\n",
                                  "[Dialog] folder \"Selecteer exportmap\" - -> " + dir.string() + "\n",
                                  "[Dialog] folder \"Selecteer exportmap\" - -> cancel\n",
                                  "[Dialog] ask \"\" Nog een? -> unavailable\n"})
        EXPECT_TRUE(served.later->wait_for(line)) << line << "\nin:\n" << served.later->text();
}

TEST(DialogAnswersServe, AnUnreadableOrMissingFileStopsStartUp)
{
    // The folder is freshly made and nothing is written into it, so the file cannot exist.
    const fs::path missing = st::make_temp_dir("answers") / "missing.txt";
    const std::string exe = st::private_executable().string();
    struct Case {
        // Both modes are tried with a file that is not there and with the option given last
        // without a value. The first must name the path in its error, the second must say that a
        // file is needed.
        std::vector<std::string> argv;
        std::string says;
    };
    // The window under --automation reads the file before it opens.
    for (const Case& c : {Case{{exe, "--serve", "--dialog-answers", missing.string()}, missing.string()},
                          Case{{exe, "--serve", "--dialog-answers"}, "--dialog-answers needs a file"},
                          Case{{exe, "--automation", "--dialog-answers", missing.string()}, missing.string()},
                          Case{{exe, "--automation", "--dialog-answers"}, "--dialog-answers needs a file"}}) {
        const auto result = st::run_program(c.argv);
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        // Exit code 2 alone would not show that start-up stopped early; the serving line must be
        // absent as well.
        EXPECT_EQ(result.out.find("Serving on"), std::string::npos);
    }
}

} // namespace
