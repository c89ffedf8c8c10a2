// A meeting through `scribolant --serve` in a demo-home home: the meeting is
// made at test time by the committed script, sent with write_pipeline_wav,
// and run on the stand-in programs laid beside a link of the executable.

#include "common/crypto.h"
#include "common/json/json.h"
#include "support/run_program.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace json = scribolant::json;
using scribolant::testing::build_dir;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::source_dir;

namespace {

struct Event {
    std::string name;
    json::Value payload;
};

// The page's event stream, parsed as it arrives.
class EventStream {
public:
    // Opens one long GET on a thread of its own and appends each chunk to the buffer under the
    // mutex. Chunks may end in the middle of an event, so nothing is parsed here. Returning false
    // from the receiver ends the request.
    EventStream(int port, const std::string& token)
        : m_reader([this, port, token] {
              httplib::Client client = scribolant::testing::patient_client(port, std::chrono::seconds(900));
              client.Get("/events?token=" + token, [this](const char* data, size_t len) {
                  std::lock_guard lock(m_mutex);
                  m_raw.append(data, len);
                  return !m_stop.load();
              });
          })
    {
    }
    // The flag is looked at only when a chunk arrives, so the join returns after the next chunk or
    // once the request has ended by itself.
    ~EventStream()
    {
        m_stop = true;
        m_reader.join();
    }

    // Parses the whole buffer again on each call and returns every pipeline event so far, so an
    // index into one result stays valid in a later one. A block without its closing blank line is
    // left for a later call.
    std::vector<Event> events()
    {
        std::lock_guard lock(m_mutex);
        std::vector<Event> out;
        std::size_t at = 0;
        for (std::size_t end; (end = m_raw.find("\n\n", at)) != std::string::npos; at = end + 2) {
            const std::string block = m_raw.substr(at, end - at);
            Event event;
            std::istringstream lines(block);
            for (std::string line; std::getline(lines, line);) {
                // The offsets are the prefix lengths: 7 for "event: " and 6 for "data: ". Lines
                // with neither prefix are ignored, which covers the comment line that opens the
                // stream.
                if (line.starts_with("event: "))
                    event.name = line.substr(7);
                else if (line.starts_with("data: "))
                    event.payload = json::Value::parse(line.substr(6));
            }
            if (event.name.starts_with("pipeline:"))
                out.push_back(std::move(event));
        }
        return out;
    }
    // Waits until the server has taken the stream in: its opening line came.
    bool wait_subscribed()
    {
        // At most 6000 rounds of 10 ms, so about a minute.
        for (int i = 0; i < 6000; ++i) {
            {
                // The inner block frees the mutex before the sleep; holding it would keep the
                // reader from appending the very line being waited for.
                std::lock_guard lock(m_mutex);
                if (m_raw.find(": connected\n\n") != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits (generously: the machine is shared) until an event of that name came.
    bool wait_for(const std::string& name)
    {
        // At most 6000 rounds of 100 ms, so about ten minutes. The search covers all events since
        // the stream opened, so a name that came earlier returns true at once. The mutex must not
        // be held here, since events() takes it itself.
        for (int i = 0; i < 6000; ++i) {
            for (const Event& e : events())
                if (e.name == name)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Names in order, the relay's progress events left out.
    std::vector<std::string> names()
    {
        // How many progress events arrive depends on timing and on the work done, so only the
        // remaining names can be compared as an exact list.
        std::vector<std::string> out;
        for (const Event& e : events())
            if (e.name != "pipeline:diarization-progress" && e.name != "pipeline:transcription-progress" &&
                e.name != "pipeline:summarization-progress")
                out.push_back(e.name);
        return out;
    }

private:
    std::mutex m_mutex;
    std::string m_raw;
    std::atomic<bool> m_stop{false};
    // Declared last so that the mutex, the buffer and the flag exist before the thread starts
    // using them.
    std::jthread m_reader;
};

} // namespace

TEST(MeetingServe, DemoHomeNamesAMissingStandInAndVouchesTheCatalogue)
{
    // Works on a copy of the build's programs, because one of them is deleted next and the other
    // test needs the full set.
    const fs::path bin = make_temp_dir("bin");
    fs::copy(build_dir() / "bin", bin, fs::copy_options::recursive);
    fs::remove(bin / "engines/llama-completion");
    const fs::path demo = build_dir() / "demo-home";
    const auto missing = scribolant::testing::run_program({demo.string(), make_temp_dir("home").string(), bin});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.err.find("engines/llama-completion"), std::string::npos) << missing.err;

    const fs::path home = make_temp_dir("home");
    // This call passes no program folder, unlike the one above, and must succeed.
    const auto made = scribolant::testing::run_program({demo.string(), home.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // "<id>: <path>" per catalogue model, each a sparse file in the home's
    // models folder, all of them in its integrity cache.
    const fs::path models = home / ".local/share/scribolant/models";
    const std::string cache = read_file(models / ".integrity_cache.json");
    std::istringstream lines(made.out);
    std::size_t vouched = 0;
    // Counts the lines in the loop's step. The path starts two characters after the position of ":
    // ", which skips the separator itself.
    for (std::string line; std::getline(lines, line); ++vouched) {
        const fs::path path = line.substr(line.find(": ") + 2);
        EXPECT_EQ(path.parent_path(), models);
        EXPECT_GT(fs::file_size(path), 0u);
        EXPECT_NE(cache.find(path.filename().string()), std::string::npos) << path;
    }
    EXPECT_GE(vouched, 2u);
}

TEST(MeetingServe, AMeetingRunsToTheReviewAndFromItsLabelsToTheMinutes)
{
    const fs::path home = make_temp_dir("home");
    const auto made = scribolant::testing::run_program({(build_dir() / "demo-home").string(), home});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path meeting = make_temp_dir("meeting") / "meeting.wav";
    const auto spoken = scribolant::testing::run_program(
        {"bash", (source_dir() / "tests/fixtures/pipeline/meeting/make_meeting.sh").string(), meeting.string()});
    ASSERT_EQ(spoken.exit_code, 0) << spoken.err;

    auto served = scribolant::testing::start_served_core(
        scribolant::testing::executable_with_standins(), scribolant::testing::home_environment(home));
    // A port of 0 means the server did not come up; its output is shown as the reason.
    ASSERT_NE(served.port, 0) << served.output;
    const int core = static_cast<int>(served.child.pid());
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(300));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    // Returns the body whatever the status, and an empty string if no response came. The callers
    // compare the body, so an error reply shows up there.
    auto post = [&](const std::string& command, const std::string& body) {
        auto result = client.Post("/ipc/" + command, auth, body, "application/json");
        EXPECT_TRUE(result) << command;
        return result ? result->body : std::string();
    };
    auto signed_in = client.Post("/ipc/register_user", auth, R"({"email":"a@b.nl","password":"lang genoeg 1"})",
                                 "application/json");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200) << signed_in->body;
    // Subscribes before the pipeline is started and waits for the opening line, so that the first
    // events of the run cannot be missed.
    EventStream stream(served.port, served.token);
    ASSERT_TRUE(stream.wait_subscribed());

    const std::string wav = read_file(meeting);
    httplib::Headers headers = auth;
    headers.emplace("session-id", "e2e-1");
    // The digest is taken over the same bytes that are sent as the body, written as hexadecimal
    // text.
    headers.emplace("sha256", scribolant::crypto::to_hex(scribolant::crypto::sha256(wav)));
    auto written = client.Post("/ipc/write_pipeline_wav", headers, wav, "application/octet-stream");
    ASSERT_TRUE(written);
    ASSERT_EQ(written->status, 200) << written->body;
    // The reply is a JSON string, so it is parsed to drop the quotes and escapes. Both the start
    // and the later continue pass this path on.
    const std::string wav_path(json::parse(written->body).value().string());

    const std::string started =
        post("start_background_pipeline",
             json::Value::object({{"sessionId", "e2e-1"}, {"wavPath", wav_path}, {"expectedSpeakers", 2}}).dump());
    EXPECT_EQ(started, "null");
    ASSERT_TRUE(stream.wait_for("pipeline:awaiting-speaker-review")) << json::Value(stream.names()).dump();

    EXPECT_EQ(stream.names(),
              (std::vector<std::string>{"pipeline:stage-changed", "pipeline:transcription-complete",
                                        "pipeline:stage-changed", "pipeline:diarization-complete",
                                        "pipeline:awaiting-speaker-review"}));
    std::vector<Event> events = stream.events();
    json::Value timeline;
    // Looks at neighbouring pairs: the event directly before the completed diarization must be its
    // last progress report, at 100 in the alignment stage. The bound of i + 1 keeps the look ahead
    // inside the list and also holds for an empty one.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        if (events[i + 1].name == "pipeline:diarization-complete") {
            EXPECT_EQ(events[i].payload.dump(), R"({"session_id":"e2e-1","progress":100,"stage":"alignment"})");
            timeline = events[i + 1].payload["timeline"];
        }
    // Also fails when the loop above found no completed diarization, since the timeline then keeps
    // its initial value.
    ASSERT_TRUE(timeline.is_object());
    EXPECT_FALSE(timeline["speakers"].empty());

    const std::string status = post("get_pipeline_status", R"({"sessionId":"e2e-1"})");
    EXPECT_NE(status.find("AwaitingSpeakerReview"), std::string::npos) << status;
    std::size_t completed_logs = 0;
    // Each matching file adds at most 1, because the comparison gives a bool. The newlines on both
    // sides make sure that a whole line is matched.
    for (const auto& entry : fs::directory_iterator(home / ".local/share/scribolant/logs"))
        if (entry.path().filename().string().starts_with("pipeline_"))
            completed_logs += read_file(entry.path()).find("\ncompleted=true\n") != std::string::npos;
    EXPECT_EQ(completed_logs, 1u);
    // The stop for the review releases the claim, so the meeting is no longer reported as active
    // although its checkpoint still awaits the review.
    const std::string active = post("get_active_pipeline_info", R"({"sessionId":"e2e-1"})");
    EXPECT_EQ(active.find("\"e2e-1\""), std::string::npos) << active;
    EXPECT_TRUE(scribolant::testing::live_children_of(core).empty());

    // The review: each segment gets the label of the span with its times.
    json::Value segments;
    for (const Event& e : events)
        if (e.name == "pipeline:transcription-complete")
            segments = e.payload["segments"];
    ASSERT_TRUE(segments.is_array());
    std::vector<std::string> attendees;
    for (json::Value& segment : segments) {
        // Plain equality on the times is enough only if segment and span carry identical numbers;
        // a segment without such a span fails the assertion below. Speaker numbers start at 0 and
        // labels at 1, so speaker 0 becomes "Spreker 1".
        for (const json::Value& span : timeline["speakers"])
            if (span["start"] == segment["start"] && span["end"] == segment["end"])
                segment["speaker"] = "Spreker " + std::to_string(span["speaker"].get<int>() + 1);
        ASSERT_TRUE(segment.contains("speaker")) << segment.dump();
        const std::string label = segment["speaker"].get<std::string>();
        // Keeps each label once, in order of first appearance. The summary's attendee list is
        // compared with this order later on.
        if (std::find(attendees.begin(), attendees.end(), label) == attendees.end())
            attendees.push_back(label);
    }
    // Taken before the continue request is sent, so the events from this index on belong to the
    // second half of the run.
    const std::size_t before = stream.events().size();
    const std::string continued = post(
        "continue_pipeline_summarization",
        json::Value::object({{"sessionId", "e2e-1"}, {"wavPath", wav_path}, {"existingSegments", segments},
                             {"resumeStage", "summarizing"}, {"recordingDate", "2025-03-14"}})
            .dump());
    EXPECT_EQ(continued, "null");
    ASSERT_TRUE(stream.wait_for("pipeline:completed")) << json::Value(stream.names()).dump();

    events = stream.events();
    std::vector<std::string> later;
    // Leaves out the intermediate progress reports, whose number may vary, and keeps those at 100,
    // of which exactly one is expected.
    for (std::size_t i = before; i < events.size(); ++i)
        if (events[i].name != "pipeline:summarization-progress" || events[i].payload["progress"] == 100)
            later.push_back(events[i].name);
    EXPECT_EQ(later, (std::vector<std::string>{"pipeline:stage-changed", "pipeline:summarization-progress",
                                               "pipeline:summarization-complete", "pipeline:completed"}));
    for (std::size_t i = before; i < events.size(); ++i) {
        if (events[i].name == "pipeline:stage-changed") {
            EXPECT_EQ(events[i].payload["stage"], "summarizing");
        }
        if (events[i].name == "pipeline:summarization-progress" && events[i].payload["progress"] == 100) {
            // No chunks were counted, yet the final report says 100: this value is not the share
            // of ninety, which would give 0 for a total of 0.
            EXPECT_EQ(events[i].payload.dump(),
                      R"({"session_id":"e2e-1","progress":100,"chunks_done":0,"chunks_total":0})");
        }
        if (events[i].name == "pipeline:summarization-complete") {
            EXPECT_EQ(events[i].payload["summary"]["metadata"]["aanwezigen"], json::Value(attendees));
            EXPECT_EQ(events[i].payload["summary"]["metadata"]["datum"], "2025-03-14");
        }
    }
    // Once the minutes are complete the status is null, where at the review stop it still named
    // the waiting stage.
    EXPECT_EQ(post("get_pipeline_status", R"({"sessionId":"e2e-1"})"), "null");
    const std::string idle = post("get_active_pipeline_info", R"({"sessionId":"e2e-1"})");
    EXPECT_EQ(idle.find("\"e2e-1\""), std::string::npos) << idle;
    EXPECT_TRUE(scribolant::testing::live_children_of(core).empty());

    // Ends the server with a signal and expects it to exit within a minute. Its exit also closes
    // the event stream, which lets the reader thread be joined when the stream object is
    // destroyed.
    ASSERT_EQ(::kill(core, SIGTERM), 0);
    EXPECT_TRUE(served.child.wait_for(std::chrono::seconds(60)));
}
