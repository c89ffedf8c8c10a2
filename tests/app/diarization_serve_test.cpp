// diarize_audio through the browser transport of the real executable.

#include "common/json/json.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
namespace json = scribolant::json;
using scribolant::testing::read_file;
using scribolant::testing::source_dir;

namespace {

// The executable's own bin/diarization: the runtime and the stand-in model.
void lay_speaker_model_beside(const fs::path& exe)
{
    const fs::path from = scribolant::testing::build_dir() / "bin/diarization";
    const fs::path to = exe.parent_path() / "bin/diarization";
    fs::create_directories(to);
    // A hard link saves copying the files. The error_code overload keeps a failed link, for
    // example across file systems, from throwing, and a plain copy follows. That copy throws when
    // the target name already exists, so this works once per executable folder.
    for (const char* name : {"libonnxruntime.so.1", "voxceleb_ECAPA1024_LM.onnx"}) {
        std::error_code error;
        fs::create_hard_link(from / name, to / name, error);
        if (error)
            fs::copy_file(from / name, to / name);
    }
}

std::string diarize_body(const std::string& config, const std::string& session = "serve-diar")
{
    const std::string wav = read_file(source_dir() / "tests/fixtures/diarization/run/meeting.wav");
    std::string bytes;
    bytes.reserve(wav.size() * 4);
    // The audio travels as a JSON array of numbers. Reading each byte as unsigned makes 0xFF come
    // out as 255 and not -1. Three digits and a comma are the longest a byte can take, hence the
    // reserve of four times the size.
    for (unsigned char b : wav) {
        bytes += bytes.empty() ? "" : ",";
        bytes += std::to_string(b);
    }
    // The config and session texts go in as they are, so a test can pass a config of the wrong
    // shape, but a session id must need no JSON escaping.
    return R"({"sessionId":")" + session + R"(","wavData":[)" + bytes + R"(],"transcriptSegments":)" +
           read_file(source_dir() / "tests/fixtures/diarization/run/meeting_segments.json") + R"(,"config":)" + config +
           "}";
}

const std::string good_config =
    R"({"maxSpeakers":20,"vadThreshold":0.03,"similarityThreshold":0.55,"minSpeechDuration":1.0,"chunkDuration":30.0,"chunkOverlap":3.0})";

} // namespace

TEST(DiarizationServe, DiarizeAudioAnswersTheCompactResult)
{
    const fs::path exe = scribolant::testing::private_executable();
    // The model files have to be in place before the program starts, since it looks for them
    // beside itself.
    lay_speaker_model_beside(exe);
    auto served = scribolant::testing::start_served_core(exe);
    ASSERT_NE(served.port, 0) << served.output;
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(300));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    auto post = [&](const std::string& command, const std::string& body) {
        return client.Post("/ipc/" + command, auth, body, "application/json");
    };

    // The request is complete and valid, so the missing sign-in is the only thing left to refuse.
    auto signed_out = post("diarize_audio", diarize_body(good_config));
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->status, 400);
    EXPECT_EQ(json::parse(signed_out->body).value().string(), "Niet geauthenticeerd — ontgrendel de app eerst");

    // Registering also signs in; the later calls on this server rely on it.
    auto signed_in = post("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200) << signed_in->body;

    // As an array the config gives its values by position, so 6.0 stands where the object form has
    // maxSpeakers. A float is refused there even when its value is whole.
    auto bad = post("diarize_audio", diarize_body(R"([6.0,0,1,2,30,3])"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(json::parse(bad->body).value().string(),
              "invalid args `config` for command `diarize_audio`: invalid type: floating point `6.0`, expected u64");

    auto answer = post("diarize_audio", diarize_body(good_config));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // Compact means no blanks or line breaks anywhere, which also requires that no string in the
    // result contains one.
    EXPECT_EQ(answer->body.find_first_of(" \n"), std::string::npos);
    auto result = json::parse_value(answer->body).value();
    auto segments = json::parse_value(read_file(source_dir() / "tests/fixtures/diarization/run/meeting_segments.json"))
                        .value();
    ASSERT_EQ(result["speakers"].size(), segments.size());
    // Each segment sent in comes back as one speaker entry, in the same order and with its times
    // unchanged.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(result["speakers"][i]["start"], segments[i]["start"]);
        EXPECT_EQ(result["speakers"][i]["end"], segments[i]["end"]);
    }
    EXPECT_EQ(result["vadSkipped"], 0);
    EXPECT_EQ(result["wordTimingsUsed"], true);
    ASSERT_FALSE(result["nameAnchors"].empty());
    EXPECT_EQ(result["nameAnchors"][0]["segmentIndex"], 0);
    EXPECT_EQ(result["nameAnchors"][0]["wordIndex"], 0);

    // The report lies in the session-log folder; a deleted session gets none.
    auto reports = [](const std::string& session) {
        // Adding the comparison counts a match as 1. The underscore after the session id keeps a
        // longer id with the same start from being counted. The folder is found through this
        // process's XDG_DATA_HOME, which the server must share.
        std::size_t n = 0;
        const fs::path logs = fs::path(std::getenv("XDG_DATA_HOME")) / "scribolant/logs";
        // Before any report is written the folder may not exist, and iterating over it would
        // throw; that counts as zero.
        if (fs::exists(logs))
            for (const auto& entry : fs::directory_iterator(logs))
                n += entry.path().filename().string().starts_with("diarization_diagnostics_" + session + "_");
        return n;
    };
    // The two refused calls used the same session id, so exactly one report also shows that a
    // refusal leaves none behind.
    EXPECT_EQ(reports("serve-diar"), 1u);
    // This id has had no logs so far. Deleting it still succeeds and is remembered, so the next
    // run answers normally but writes no report.
    auto deleted = post("delete_session_logs", R"({"sessionId":"serve-gone"})");
    ASSERT_TRUE(deleted);
    ASSERT_EQ(deleted->status, 200) << deleted->body;
    auto gone = post("diarize_audio", diarize_body(good_config, "serve-gone"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 200) << gone->body;
    EXPECT_EQ(reports("serve-gone"), 0u);

    // The run for this session is over, and cancelling it is still a success with null.
    auto cancel = post("cancel_diarization", R"({"sessionId":"serve-diar"})");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200);
    EXPECT_EQ(cancel->body, "null");

    ASSERT_EQ(::kill(static_cast<pid_t>(served.child.pid()), SIGTERM), 0);
    EXPECT_TRUE(served.child.wait_for(std::chrono::seconds(60)));
}
