#pragma once
// A transcription context over the whisper-cli stand-in of this build, with
// every neighbour recorded or faked, and the stand-in's script.

#include "common/json/json.h"
#include "pipeline_log/pipeline_log_state.h"
#include "transcription/whisper/whisper_run.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace scribolant::testing {

struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Value>> events;
    std::map<std::string, pipeline_log::PipelineLogEntry> log;
    std::vector<std::string> log_tasks;

    std::vector<json::Value> events_named(const std::string& name);
};

// The stand-in's folder in build/standins/engines ("whisper" or "cuda").
std::filesystem::path standin_exe(bool cuda = false);

// A model file of a few bytes (the stand-in never reads it).
std::filesystem::path test_model();

// The espeak-ng sentence after 2 s of silence.
std::filesystem::path speech_fixture();

transcription::TranscriptionContext standin_context(const std::shared_ptr<Recorded>& recorded);

// Writes the script and points WHISPER_STANDIN_SCRIPT at it; the argv log
// and pid file go into the same folder (argv_log(), pid_file()).
struct StandinScript {
    explicit StandinScript(json::Value script = json::Value::object());
    std::filesystem::path folder;
    std::filesystem::path argv_log() const { return folder / "argv.json"; }
    std::filesystem::path pid_file() const { return folder / "pid"; }
    // The arguments the stand-in was started with; empty when it never ran.
    std::vector<std::string> argv() const;
};

// Whether a process with that id still runs (a zombie counts as gone).
bool process_alive(std::uint32_t pid);

} // namespace scribolant::testing
