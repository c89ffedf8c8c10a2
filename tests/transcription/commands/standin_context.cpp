#include "standin_context.h"

#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <signal.h>

namespace scribolant::testing {

namespace fs = std::filesystem;

// Returns copies in the order they were emitted, so the caller can go through them without the
// lock while a run adds more.
std::vector<json::Value> Recorded::events_named(const std::string& name)
{
    std::lock_guard lock(mutex);
    std::vector<json::Value> found;
    for (const auto& [event, payload] : events)
        if (event == name)
            found.push_back(payload);
    return found;
}

fs::path standin_exe(bool cuda) { return build_dir() / "standins/engines" / (cuda ? "cuda" : "whisper") / "whisper-cli"; }

fs::path test_model()
{
    // Made at the first call and then shared by all cases of the process; it lies in the sandbox,
    // which must have been entered by then.
    static const fs::path path = [] {
        fs::path p = make_temp_dir("model") / "ggml-large-v3.bin";
        write_file(p, "stand-in model");
        return p;
    }();
    return path;
}

fs::path speech_fixture() { return source_dir() / "tests/fixtures/transcription/speech/speech_after_silence.wav"; }

transcription::TranscriptionContext standin_context(const std::shared_ptr<Recorded>& recorded)
{
    // Whatever is not replaced below keeps its default.
    auto context = transcription::default_transcription_context();
    context.whisper_exe = [](bool on_gpu) -> Result<fs::path, std::string> { return standin_exe(on_gpu); };
    // The callbacks hold the shared pointer by value, so the record lives as long as the context.
    context.emit = [recorded](const std::string& name, const json::Value& payload) {
        std::lock_guard lock(recorded->mutex);
        recorded->events.emplace_back(name, payload);
    };
    context.update_log = [recorded](const std::string& session,
                                    const std::function<void(pipeline_log::PipelineLogEntry&)>& change) {
        std::lock_guard lock(recorded->mutex);
        // The first change for a session creates its entry. `change` runs under the mutex and must
        // not call events_named, which would lock it again.
        change(recorded->log[session]);
    };
    context.begin_session_log_task = [recorded](const std::string& session) {
        std::lock_guard lock(recorded->mutex);
        recorded->log_tasks.push_back(session);
    };
    context.resolve_whisper_model = []() -> Result<std::string, std::string> { return test_model().string(); };
    return context;
}

StandinScript::StandinScript(json::Value script) : folder(make_temp_dir("script"))
{
    // Set before the script is written out, and in place of any value the caller gave for these
    // two keys.
    script["argv_log"] = argv_log().string();
    script["pid_file"] = pid_file().string();
    write_file(folder / "script.json", script.dump());
    ::setenv("WHISPER_STANDIN_SCRIPT", (folder / "script.json").c_str(), 1);
}

std::vector<std::string> StandinScript::argv() const
{
    const std::string text = read_file(argv_log());
    if (text.empty())
        return {};
    // Read while the stand-in may still be writing it: a partial list is none.
    const json::Value args = json::Value::parse(text, nullptr, false);
    // Parsing without exceptions gives a discarded value on bad text, which is not an array.
    if (!args.is_array())
        return {};
    return args.get<std::vector<std::string>>();
}

bool process_alive(std::uint32_t pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still answers,
    // so its state is read next.
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    // The state letter stands two places after the last ")": in "7 (x) Z" that is index 6. A line
    // without one counts as alive.
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

} // namespace scribolant::testing
