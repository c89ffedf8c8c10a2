// The minutes commands through `scribolant --serve` in a demo-home home, with
// the stand-in programs laid beside a link of the executable.

#include "common/json/json.h"
#include "support/run_program.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace json = scribolant::json;
using scribolant::testing::build_dir;
using scribolant::testing::make_temp_dir;

namespace {


// Waits (generously: the machine is shared) until the output holds `text`.
bool output_shows(const scribolant::testing::ServedCore& served, const std::string& text)
{
    // 600 looks with 100 ms between them give up after about a minute, so a missing line becomes a
    // failed expectation and not a hang. The whole output is searched each time, so a line printed
    // before the call also counts, as does one from an earlier step.
    for (int i = 0; i < 600; ++i) {
        if (served.later->text().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Running llama-server processes whose parent is `pid`.
int llama_children_of(int pid)
{
    int found = 0;
    for (const auto& child : scribolant::testing::live_children_of(pid))
        found += child.exe == "llama-server";
    return found;
}

// A JSON array that is pasted unquoted into the request bodies below, so it must stay valid JSON
// by itself.
const std::string kTranscript =
    R"([{"id":"1","start":0.0,"end":4.0,"text":"Goedemorgen, welkom bij het overleg.","speaker":"Jan"},)"
    R"({"id":"2","start":4.0,"end":9.0,"text":"Ik stuur de offerte volgende week.","speaker":"Piet"}])";

} // namespace

TEST(SummaryServe, GateArgumentsCancelStopAndMemoryCheck)
{
    const fs::path home = make_temp_dir("home");
    // The home has to be filled before the server starts on it.
    const auto made = scribolant::testing::run_program({(build_dir() / "demo-home").string(), home});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto served = scribolant::testing::start_served_core(
        scribolant::testing::executable_with_standins(), scribolant::testing::home_environment(home));
    ASSERT_NE(served.port, 0) << served.output;
    // generate_summary answers only when the whole run is over, so the client needs a long
    // timeout.
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(600));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    // A request without a reply is reported and becomes status 0 with an empty body. The caller's
    // comparison then fails in the normal way instead of reading a missing result.
    auto post = [&](const std::string& command, const std::string& body) {
        auto result = client.Post("/ipc/" + command, auth, body, "application/json");
        EXPECT_TRUE(result) << command;
        return result ? std::make_pair(result->status, result->body) : std::make_pair(0, std::string());
    };
    const std::string memory_body = R"({"transcript":)" + kTranscript + "}";

    // The bearer token is sent here too, yet each command is refused until a user is registered.
    // The same bodies are accepted further down, so the refusal cannot come from the arguments.
    for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
             {"check_notulen_memory", memory_body},
             {"cancel_summary", R"({"sessionId":"s"})"},
             {"stop_llm_server", "{}"}}) {
        auto [status, text] = post(command, body);
        EXPECT_EQ(status, 400) << command;
        EXPECT_EQ(text, "\"Niet geauthenticeerd — ontgrendel de app eerst\"") << command;
    }
    // Opens the gate for the rest of the test, so it must stay after the refused calls.
    ASSERT_EQ(post("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").first, 200);

    // A key that is absent is named in the error together with the command.
    auto missing = post("generate_summary", R"({"sessionId":"s","config":{}})");
    EXPECT_EQ(missing.first, 400);
    EXPECT_NE(missing.second.find("command generate_summary missing required key transcript"), std::string::npos)
        << missing.second;
    // Here the key is present but its segment has no text or speaker, which gives the other
    // message: invalid args. The leading quote is there because errors are sent as JSON strings.
    auto mistyped = post("check_notulen_memory", R"({"transcript":[{"id":"1","start":0,"end":1}]})");
    EXPECT_EQ(mistyped.first, 400);
    EXPECT_TRUE(mistyped.second.starts_with("\"invalid args `transcript` for command `check_notulen_memory`")) << mistyped.second;

    // Cancelling or stopping when nothing runs is a success that returns null. Only the log line
    // shows that there was nothing to do.
    EXPECT_EQ(post("cancel_summary", R"({"sessionId":"s"})"), std::make_pair(200, std::string("null")));
    EXPECT_TRUE(output_shows(served, "[Command]   No active job"));
    EXPECT_EQ(post("stop_llm_server", "{}"), std::make_pair(200, std::string("null")));
    EXPECT_TRUE(output_shows(served, "[Command]   No server running"));

    auto memory = post("check_notulen_memory", memory_body);
    EXPECT_EQ(memory.first, 200);
    // The verdict depends on the free memory of the machine running the test, so either boolean is
    // accepted.
    EXPECT_TRUE(memory.second == "true" || memory.second == "false") << memory.second;
    EXPECT_TRUE(output_shows(served, "[Command] Geheugencontrole: route="));

    // A whole summary run: the stand-in server is started by the run and stopped after it.
    const std::string summary_body =
        R"({"sessionId":"s1","transcript":)" + kTranscript +
        R"(,"config":{"engineType":"qwen3-4b","modelPaths":[],"maxContextLength":8192},)"
        R"("speakerNames":["  Jan ","","Piet"],"recordingDate":" 12 maart 2026 "})";
    auto summary = post("generate_summary", summary_body);
    // On failure the server's own output is printed too, since the reply alone rarely explains a
    // failed run.
    ASSERT_EQ(summary.first, 200) << summary.second << served.later->text();
    const json::Value minutes = json::parse_value(summary.second).value();
    // Comparing the dumped text checks the order as well: the padded and empty names of the
    // request become exactly Jan, then Piet.
    EXPECT_EQ(minutes["metadata"]["aanwezigen"].dump(), R"(["Jan","Piet"])");
    EXPECT_EQ(minutes["metadata"]["datum"], "12 maart 2026");
    EXPECT_TRUE(minutes.contains("actionItems")) << summary.second;
    EXPECT_TRUE(output_shows(served, "[SummarizationState] Server na de taak: gestopt"));
    // The log line could appear while something stays behind, so the pid file and the process list
    // are checked separately.
    EXPECT_FALSE(fs::exists(home / ".local/share/scribolant/llama-server.pid"));
    EXPECT_EQ(llama_children_of(static_cast<int>(served.child.pid())), 0);

    // Needs the finished run above, whose record for s1 it writes out. The reply is the path of
    // the written file as a JSON string, so it is parsed before the file is read.
    auto written = post("write_pipeline_log", R"({"sessionId":"s1"})");
    ASSERT_EQ(written.first, 200) << written.second;
    const std::string log = scribolant::testing::read_file(std::string(json::parse_value(written.second).value().get<std::string>()));
    // Fields whose values vary are matched up to the equals sign. The server outcome is matched in
    // full, because after this run it must be stopped.
    for (const char* field : {"[model_selection]", "selected_model=qwen3-", "ctx_task=", "slot_wait_ms=",
                              "[summarization]", "server_after_task=stopped", "duration_s="})
        EXPECT_NE(log.find(field), std::string::npos) << field << "\n" << log;

    // Asks the program to end by itself and allows it a minute, so a shutdown that hangs fails the
    // test.
    ASSERT_EQ(::kill(static_cast<int>(served.child.pid()), SIGTERM), 0);
    EXPECT_TRUE(served.child.wait_for(std::chrono::seconds(60)));
}
