// generate_transcript_from_data through `scribolant --serve`: the real
// executable (a link of it, with the stand-in engines beside it), its router,
// its event stream.

#include "common/json/json.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace json = scribolant::json;
namespace platform = scribolant::platform;
using scribolant::testing::build_dir;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

namespace {

// The child is told to speak this text, and the joined segments are compared with it at the end.
const std::string script_text = "Goedemorgen allemaal. We bespreken vandaag de begroting.";

// The executable with the stand-in engines beside it.
fs::path executable_with_standins()
{
    // Works on a private copy or link of the executable, because the engines are looked up in a
    // folder beside it and the shared build folder must stay as it is.
    const fs::path exe = scribolant::testing::private_executable();
    const fs::path engines = exe.parent_path() / "bin/engines";
    fs::create_directories(engines.parent_path());
    fs::copy(build_dir() / "standins/engines", engines, fs::copy_options::recursive);
    // The layout also asks for the language-model programs; this test never
    // starts them.
    for (const char* name : {"llama-server", "llama-completion"})
        if (!fs::exists(engines / name))
            write_file(engines / name, "");
    return exe;
}

} // namespace

// Goes through HTTP from start to finish: start the core, register a user, listen to the event
// stream on a second thread, post the audio, then compare the answer and the events. The core is
// another process, so the script path and temporary folder reach it through environment variables.
TEST(TranscriptionServe, GenerateTranscriptReturnsTheScriptAfterTheSilenceWithProgressEvents)
{
    const fs::path dir = make_temp_dir("run");
    write_file(dir / "script.json", json::Value::object({{"text", script_text}}).dump());
    write_file(dir / "model.bin", "stand-in model");
    auto served = scribolant::testing::start_served_core(
        executable_with_standins(),
        {{"TMPDIR", make_temp_dir("tmproot").string()}, {"WHISPER_STANDIN_SCRIPT", (dir / "script.json").string()}});
    ASSERT_NE(served.port, 0) << served.output;
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(300));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    auto signed_in = client.Post("/ipc/register_user", auth, R"({"email":"a@b.nl","password":"lang genoeg 1"})",
                                 "application/json");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200) << signed_in->body;

    // Guards the stream text, which the reader thread appends to while the test thread searches
    // it.
    std::mutex mutex;
    std::string stream;
    std::atomic<bool> stop{false};
    // The event request stays open for the whole test, so it needs its own client and thread.
    // Returning false from the callback ends the request, but that is noticed only when more data
    // arrives.
    std::thread reader([&] {
        httplib::Client events("127.0.0.1", served.port);
        events.set_read_timeout(300, 0);
        events.Get("/events?token=" + served.token, [&](const char* data, size_t len) {
            std::lock_guard lock(mutex);
            stream.append(data, len);
            return !stop.load();
        });
    });
    auto stream_has = [&](const std::string& needle) {
        std::lock_guard lock(mutex);
        return stream.find(needle) != std::string::npos;
    };

    const std::string wav = read_file(scribolant::testing::source_dir() /
                                      "tests/fixtures/transcription/speech/speech_after_silence.wav");
    json::Value bytes = json::Value::array();
    // The bytes travel as a JSON array of numbers. Reading them as unsigned keeps them in 0 to
    // 255; a signed char would turn 0xFF into -1.
    for (unsigned char c : wav)
        bytes.push_back(c);
    const std::string body = json::Value::object({{"sessionId", "serve-1"},
                                                  {"wavData", bytes},
                                                  {"modelPath", (dir / "model.bin").string()},
                                                  {"language", nullptr}})
                                 .dump();
    // Matched as raw text, so the order of the keys and the absence of spaces are part of the
    // check.
    const std::string preparing =
        "event: transcription-progress\ndata: {\"session_id\":\"serve-1\",\"stage\":\"preparing\",\"progress\":null}";
    // The stream subscribes on its own time: ask again until it has seen a run.
    std::string answer;
    // Each attempt is a complete run, because events sent before the stream was connected are not
    // seen by it. The last answer is the one examined below.
    for (int attempt = 0; attempt < 10 && !stream_has(preparing); ++attempt) {
        auto result = client.Post("/ipc/generate_transcript_from_data", auth, body, "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        answer = result->body;
    }
    EXPECT_TRUE(stream_has(preparing));
    // The answer and the events come over separate connections, so the final event can arrive
    // after the post has returned. The wait is limited to a minute.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stream_has("\"stage\":\"transcribing\",\"progress\":100}") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(stream_has("data: {\"session_id\":\"serve-1\",\"stage\":\"transcribing\",\"progress\":0}"));
    EXPECT_TRUE(stream_has("data: {\"session_id\":\"serve-1\",\"stage\":\"transcribing\",\"progress\":50}"));
    EXPECT_TRUE(stream_has("event: pipeline:transcription-progress\ndata: {\"session_id\":\"serve-1\",\"progress\":100}"));

    const json::Value segments = json::Value::parse(answer);
    ASSERT_TRUE(segments.is_array());
    ASSERT_FALSE(segments.empty());
    std::string text;
    for (const auto& segment : segments)
        text += (text.empty() ? "" : " ") + segment["text"].get<std::string>();
    EXPECT_EQ(text, script_text);
    // The speech begins about 2.0 s into the file; a start near zero would mean the trimmed
    // silence was not added back.
    EXPECT_GE(segments[0]["start"].get<double>(), 1.9);
    EXPECT_LE(segments[0]["start"].get<double>(), 2.3);
    EXPECT_EQ(segments[0]["words"][0]["start"], segments[0]["start"]);

    // A key nobody registered is answered with null.
    auto cancelled = client.Post("/ipc/cancel_transcription", auth, R"({"sessionId":"niemand"})", "application/json");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    EXPECT_EQ(cancelled->body, "null");

    stop = true;
    // Ending the core closes the event stream, which frees a reader that is still waiting for
    // data. Joining before this could block until the 300 second read timeout.
    ASSERT_EQ(::kill(static_cast<pid_t>(served.child.pid()), SIGTERM), 0);
    EXPECT_TRUE(served.child.wait_for(std::chrono::seconds(60)));
    reader.join();
}
