// The window on a virtual display (xvfb-run): the page's splash reaches the
// screen, commands and events cross the bridge, the microphone hook follows
// its rule, and what the page keeps in IndexedDB is there again after a
// restart. Each run of the fixture program is bounded by timeout(1).

#include "common/json/json.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
namespace st = scribolant::testing;
using Json = scribolant::json::Value;

namespace {

bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && fs::exists(fs::path(dir) / program))
            return true;
    return false;
}

struct Launch {
    st::ProgramResult result;
    std::vector<std::string> lines;

    // The text after "<prefix> " of each line that starts so.
    std::vector<std::string> values(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.rfind(prefix + " ", 0) == 0)
                found.push_back(line.substr(prefix.size() + 1));
        return found;
    }

    Json report() const
    {
        auto reports = values("REPORT");
        if (reports.size() != 1)
            return Json();
        auto parsed = scribolant::json::parse_value(reports[0]);
        return parsed ? parsed.value() : Json();
    }
};

// One launch of the fixture program with its local data under data_home.
Launch launch(const std::vector<std::string>& args, const fs::path& data_home)
{
    std::vector<std::string> argv = {"timeout", "-k", "5", "120", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
                                     (st::build_dir() / "tests" / "window_fixture").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Launch run;
    run.result = st::run_program(argv, {{"XDG_DATA_HOME", data_home.string()}});
    std::stringstream out(run.result.out);
    std::string line;
    while (std::getline(out, line))
        run.lines.push_back(line);
    return run;
}

class WindowGui : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!on_path("xvfb-run") || !on_path("timeout"))
            GTEST_SKIP() << "xvfb-run is not installed";
    }
};

} // namespace

TEST_F(WindowGui, SplashOfThePageReachesTheScreen)
{
    if (!on_path("identify") || !on_path("import"))
        GTEST_SKIP() << "ImageMagick is not installed";
    fs::path dir = st::make_temp_dir("splash");
    fs::path png = dir / "screen.png";
    Launch run = launch({"--splash", png.string()}, dir / "data");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    ASSERT_EQ(run.values("SCREENSHOT"), std::vector<std::string>{"ok"}) << run.result.out << run.result.err;

    // The window fills the virtual screen; an empty web view or a black
    // screen would be one flat colour, the splash's text and spinner are
    // many.
    auto info = st::run_program({"identify", "-format", "%w %h %k", png.string()});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    std::stringstream fields(info.out);
    int width = 0, height = 0, colours = 0;
    fields >> width >> height >> colours;
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    EXPECT_GT(colours, 8) << "the screenshot is flat: nothing of the page was drawn";
}

TEST_F(WindowGui, BridgeWorksAndPageDataOutlivesTheWindow)
{
    fs::path dir = st::make_temp_dir("idb");
    fs::path data = dir / "data";

    Launch first = launch({"--write", "kept-across-launches"}, data);
    ASSERT_EQ(first.result.exit_code, 0) << first.result.err;
    EXPECT_EQ(first.values("READY"), std::vector<std::string>{"main"});
    Json report = first.report();
    ASSERT_TRUE(report.is_object()) << first.result.out << first.result.err;
    EXPECT_FALSE(report.contains("error")) << report.dump();

    // What the page needs of its origin and the shell.
    EXPECT_EQ(report["shellFlag"], true);
    EXPECT_EQ(report["secure"], true);
    EXPECT_EQ(report["subtle"], true);
    EXPECT_EQ(report["size"], Json::array({1280, 800}));
    EXPECT_EQ(report["worker"], 42);  // a module worker of the page's origin

    struct Answer {
        const char* key;
        int status;
        const char* type;
        std::string text;
    };
    const std::vector<Answer> answers = {
        {"async", 200, "application/json", R"({"async":true})"},
        {"raw", 200, "application/octet-stream", "115,45,49,2,1,255,0"},  // "s-1" + the bytes reversed
        {"big", 200, "application/json", R"("25165827 same")"},  // 24 MiB + 3, byte for byte
        {"unknown", 400, "application/json", R"("Command no_such_command not found")"},
        {"badJson", 400, "application/json", R"("EOF while parsing an object at line 1 column 1")"},
        {"rejected", 400, "application/json", R"("Niet geauthenticeerd — ontgrendel de app eerst")"},
    };
    for (const auto& a : answers) {
        EXPECT_EQ(report[a.key]["status"], a.status) << a.key;
        EXPECT_EQ(report[a.key]["type"], a.type) << a.key;
        EXPECT_EQ(report[a.key]["text"], a.text) << a.key;
    }
    EXPECT_EQ(report["event"]["name"], "pipeline:stage-changed");
    EXPECT_EQ(report["event"]["payload"]["session_id"], "s-1");
    EXPECT_EQ(report["event"]["payload"]["text"], "é \"</script>\u2028");

    // The hook asks the rule with the page's origin and follows its yes.
    EXPECT_EQ(report["microphone"], "granted");
    EXPECT_EQ(first.values("MICROPHONE"), std::vector<std::string>{"scribolant://app/"});

    EXPECT_TRUE(fs::is_directory(data / "scribolant" / "webview"));
    EXPECT_EQ(fs::status(data / "scribolant" / "webview").permissions() & fs::perms::all, fs::perms::owner_all);

    // A new launch on the same folder finds the value; the rule's no leaves
    // the request to the engine, which refuses; the camera is never put to
    // the rule.
    Launch second = launch({"--read"}, data);
    ASSERT_EQ(second.result.exit_code, 0) << second.result.err;
    Json again = second.report();
    EXPECT_EQ(again["stored"], "kept-across-launches") << second.result.out;
    EXPECT_EQ(again["setting"], "kept-across-launches");  // localStorage too
    EXPECT_EQ(again["microphone"], "NotAllowedError");
    EXPECT_EQ(again["camera"], "NotAllowedError");
    EXPECT_EQ(second.values("MICROPHONE"), std::vector<std::string>{"scribolant://app/"});
    // The page tried to navigate to another site; the view stayed on it.
    EXPECT_EQ(again["location"], "scribolant://app/");
    EXPECT_NE(second.result.err.find("[WebView] Navigation away from the page refused"), std::string::npos);

    // Another data folder is another store: the value lives in that folder.
    Launch elsewhere = launch({"--read"}, dir / "other");
    ASSERT_EQ(elsewhere.result.exit_code, 0) << elsewhere.result.err;
    EXPECT_TRUE(elsewhere.report()["stored"].is_null()) << elsewhere.result.out;
    EXPECT_TRUE(elsewhere.report()["setting"].is_null());
}

TEST_F(WindowGui, QuestionDialogShowsAndClosingTheWindowAnswersNo)
{
    if (!on_path("xwininfo"))
        GTEST_SKIP() << "xwininfo is not installed";
    fs::path dir = st::make_temp_dir("dialog");
    Launch run = launch({"--dialog"}, dir / "data");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(run.values("DIALOG"), std::vector<std::string>{"seen"}) << run.result.out;
    // A question left open when the window goes is a "no", never a hang.
    EXPECT_EQ(run.values("ASK"), std::vector<std::string>{"no"}) << run.result.out;
    // Before the window opens and after it closed, a dialog is refused.
    EXPECT_EQ(run.values("EARLY"), std::vector<std::string>{"There is no window open"});
    EXPECT_EQ(run.values("LATE"), std::vector<std::string>{"There is no window open"});
}

TEST_F(WindowGui, PageWindowCloseEndsTheWindowLikeItsCloseButton)
{
    fs::path dir = st::make_temp_dir("close");
    Launch run = launch({"--close"}, dir / "data");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(run.values("READY"), std::vector<std::string>{"main"});
    EXPECT_EQ(run.values("CLOSED"), std::vector<std::string>{"yes"}) << run.result.out;
    EXPECT_TRUE(run.values("REPORT").empty()) << run.result.out;
}

TEST_F(WindowGui, WindowEngineOpensStorageEnvelopesSealedByChromium)
{
    fs::path fixture = st::source_dir() / "tests/fixtures/idb_envelopes/envelopes.json";
    auto text = st::run_program({"cat", fixture.string()});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    auto parsed = scribolant::json::parse_value(text.out);
    ASSERT_TRUE(parsed);
    Json expected = Json::array();
    for (const auto& item : parsed.value()["envelopes"])
        expected.push_back(item["plain"]);

    fs::path dir = st::make_temp_dir("crypto");
    Launch run = launch({"--crypto", fixture.string()}, dir / "data");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    Json report = run.report();
    ASSERT_TRUE(report.is_object()) << run.result.out << run.result.err;
    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["extractable"], false);
    EXPECT_EQ(report["opened"], expected);  // the empty one is a 28-byte envelope
    EXPECT_EQ(report["changed"], "OperationError");
}
