/*
 * Checks the log text builders against stored golden files and single expected lines, then runs
 * the writers against a temporary data folder. The text tests pass a hand-built entry, a fixed
 * timestamp and fixed hardware, so the output is the same on each run. The writer test goes the
 * longer way: a callback fills an entry in the shared collector, and the write functions look it
 * up by session id. Its steps depend on their order, because writing the pipeline log takes the
 * entry out of the collector.
 */
#include "pipeline_log/pipeline_log.h"

#include "common/diag.h"
#include "config/ram_state.h"
#include "gpu/gpu_state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace scribolant::pipeline_log {
namespace {

namespace fs = std::filesystem;

// Shared by the text tests and written into the golden files, so a change here means regenerating
// them.
const PipelineLogHardware hardware{"NVIDIA GeForce RTX 4070", "Supported", 32, 12282, 8, 16, true, true};

// A run that went through every stage, with a figure in every field.
PipelineLogEntry full_entry()
{
    // The values feed the golden files and the debug line test; changing one changes both kinds of
    // expected text.
    PipelineLogEntry e;
    e.power_source = "battery";
    e.log_type = "full";
    e.processing_mode = "background";
    e.resumed_from_checkpoint = false;
    e.bl6_applied = true;
    e.bl6_segments_count = 42;
    e.bl6_offset_ms = 600000;
    e.bl6_completion_pct = 85;
    e.audio_duration_s = 600.0;
    e.whisper_available_ram_mb_at_start = 20480;
    e.whisper_prepare_s = 12.0;
    e.whisper_duration_s = 150.0;
    e.whisper_segments = 120;
    e.diar_available_ram_mb_at_start = 19000;
    e.diar_embeddings_s = 30.25;
    e.diar_centering_s = 0.25;
    e.diar_clustering_s = 1234.56;
    // One third has no finite decimal form, so the golden text also pins down how a figure is
    // rounded.
    e.diar_reclassify_s = 1.0 / 3;
    e.diar_timeline_s = 0.0;
    e.diar_total_s = 60.0;
    e.diar_segments = 118;
    e.diar_speakers = 3;
    e.summary_duration_s = 90.0;
    e.whisper_process_alive_at_summary_start = false;
    e.system_available_ram_mb_at_summary_start = 18000;
    e.summary_model = "qwen3-8b";
    e.selection_reason = "gpu_high";
    e.ngl = 0;
    e.ctx_size = 16384;
    e.vram_mb = 12282;
    e.ctx_task = 9000;
    e.largest_call_tokens_est = 8000;
    e.task_mode = "single";
    e.slot_wait_ms = 5;
    e.ctx_fallback_status = "none";
    e.server_after_task = "stopped";
    e.deadline_eindcontrole = std::pair<std::uint64_t, std::uint64_t>{3, 1};
    e.enabled_sections = "summary,decisions,actionItems";
    e.custom_instructions = true;
    e.chunking_mode = "single";
    e.chunk_count = 1;
    e.segments_total = 120;
    e.whisper_stderr_lines = std::vector<std::string>{"whisper_init: loaded", "done"};
    e.whisper_cuda_status = "NotAttempted";
    e.llama_stderr_lines = std::vector<std::string>{};
    e.llama_cuda_status = "Confirmed";
    e.llama_stderr_capture_error = "pipe closed";
    e.gpu_fallback_events = std::vector<std::string>{"startup:ExitedDuringStartup{code=3} -> RestartOnCpu (latch=true)"};
    // The notes differ in shape: one has a second equals sign inside its value, one has a capital
    // where another has none, and one has no equals sign at all.
    e.llama_server_notes = std::vector<std::string>{"ngl=99 ctx=16384", "termijn=chunk=1/1 uitkomst=ok", "Termijn=2",
                                                    "ctx_fallback", "server_replace=yes"};
    return e;
}

// Compares text with a golden file in the source tree, byte for byte. The file name is printed on
// a mismatch, since one test checks several files.
void expect_golden(const std::string& name, const std::string& text)
{
    const fs::path path = testing::source_dir() / "tests" / "pipeline_log" / "golden" / name;
    // Any value turns updating on, even an empty one, because only the presence of the variable is
    // tested. The file is rewritten before it is read back, so an updating run compares the text
    // with itself; the changed files have to be judged by eye.
    if (std::getenv("SCRIBOLANT_UPDATE_GOLDEN"))
        testing::write_file(path, text);
    EXPECT_EQ(text, testing::read_file(path)) << name;
}

TEST(PipelineLogText, GoldenFiles)
{
    expect_golden("full.log", full_pipeline_log_text("abc", "2026-01-14T09:30:00Z", hardware, full_entry()));
    expect_golden("transcription_complete.log",
                  transcription_complete_log_text("abc", "2026-01-14T09:30:00Z", hardware, full_entry()));
    expect_golden("error.log", error_log_text("abc", "2026-01-14T09:30:00Z", "transcribing",
                                              "Transcriptie mislukt: whisper-cli exit 3", hardware, full_entry()));
    // An entry nobody filled must still give a complete log; the golden file shows what stands in
    // for absent values.
    expect_golden("default.log", full_pipeline_log_text("abc", "2026-01-14T09:30:00Z", hardware, PipelineLogEntry{}));
    expect_golden("default_error.log",
                  error_log_text("abc", "2026-01-14T09:30:00Z", "diarizing", "", hardware, PipelineLogEntry{}));
}

TEST(PipelineLogText, FiguresAndOptionalLines)
{
    PipelineLogEntry e;
    // Zero seconds of audio leaves the realtime_factor line out altogether, rather than printing a
    // zero or an infinity.
    e.audio_duration_s = 0.0;
    const std::string text = full_pipeline_log_text("abc", "t", hardware, e);
    EXPECT_EQ(text.find("realtime_factor="), std::string::npos);
    EXPECT_TRUE(text.ends_with("[pipeline]\ntotal_duration_s=0.0\ncompleted=true\n"));

    e.audio_duration_s = 1234.56;
    // 0.25 is exact in binary, so it is a true tie at one decimal and goes to the even digit: 0.2,
    // not 0.3. 1234.56 is no tie and becomes 1234.6. Adding a half and cutting off would fail
    // here.
    e.diar_total_s = 0.25;
    const std::string figures = full_pipeline_log_text("abc", "t", hardware, e);
    EXPECT_NE(figures.find("[audio]\nduration_s=1234.6\n"), std::string::npos);
    EXPECT_NE(figures.find("total_s=0.2\n"), std::string::npos);
}

TEST(PipelineLogText, OutsideTextsCannotForgeLines)
{
    // The log is read line by line, so a raw newline in a session id or step could add a line such
    // as completed=true. Each newline must come out as a backslash and an n, which keeps the value
    // on its own line.
    const std::string text = error_log_text("abc\ncompleted=true", "t", "step\x1b[2J\nx=1", "", hardware, {});
    EXPECT_TRUE(text.starts_with("session_id=abc\\ncompleted=true\n"));
    EXPECT_NE(text.find("pipeline_step=step\\u001b[2J\\nx=1\n"), std::string::npos);
    EXPECT_EQ(escape_log_value("a\tb\rc\x7f"), "a\\tb\\rc\\u007f");
    EXPECT_EQ(escape_log_value("Jan – \"ok\" \\"), "Jan – \"ok\" \\");
}

TEST(PipelineLogText, ErrorMessagesAreReducedToKnownTexts)
{
    // A message that starts with a known text is cut down to that text, so details after it are
    // lost on purpose; anything else yields just its length. The match is exact: "Transcriptie
    // misluk" is one letter short and a leading space is not trimmed. The length counts bytes: the
    // accented word takes 5, and with the space and "fout" that makes 10.
    const std::pair<std::string, std::string> cases[] = {
        {"Sprekersherkenning mislukt: ECAPA faalde", "Sprekersherkenning mislukt"},
        {"Pipeline geannuleerd", "Pipeline geannuleerd"},
        {"Diarization cancelled by user", "Diarization cancelled"},
        {"Auth error", "Auth error"},
        {"Transcriptie misluk", "unrecognized_error (len=19)"},
        {" Auth error", "unrecognized_error (len=11)"},
        {"model not found", "unrecognized_error (len=15)"},
        {"", "unrecognized_error (len=0)"},
        {"caf\u00e9 fout", "unrecognized_error (len=10)"},
    };
    for (const auto& [message, reduced] : cases)
        EXPECT_EQ(sanitize_error_message(message), reduced) << message;
}

TEST(PipelineLogText, DebugLinesAreTwentyOneCharactersWide)
{
    const auto lines = pipeline_log_debug_lines(full_entry());
    // An assertion that stops the test, because the lines below index up to 13.
    ASSERT_EQ(lines.size(), 14u);
    // Two spaces, the name and the colon are padded to 21 characters. audio_duration_s needs 19
    // and gets two more spaces; whisper_duration_s fills all 21, so its value follows the colon
    // directly.
    EXPECT_EQ(lines[0], "  audio_duration_s:  Some(600.0)");
    EXPECT_EQ(lines[2], "  whisper_duration_s:Some(150.0)");
    EXPECT_EQ(lines[13], "  summary_model:     Some(\"qwen3-8b\")");
    EXPECT_EQ(pipeline_log_debug_lines({})[3], "  whisper_segments:  None");
}

class PipelineLogWriters : public ::testing::Test {
protected:
    // The writers find their folder through this variable, so it must be set before the first
    // write. setenv copies the text, so the temporary path may go away afterwards.
    void SetUp() override { setenv("XDG_DATA_HOME", testing::make_temp_dir("data").c_str(), 1); }
    // The clock stands still at the epoch, which gives the 1970-01-01T00:00:00Z timestamp checked
    // below. The writers work on the fixture's own collector, so the test can see what they
    // remove.
    LogSources sources() { return {collector, gpu, ram, [] { return std::chrono::system_clock::time_point{}; }}; }
    PipelineLogState collector;
    gpu::GpuState gpu{gpu::GpuInfo{}};
    config::RamState ram{16};
};

TEST_F(PipelineLogWriters, WrittenLogsConsumeTheEntryAndSkipsToo)
{
    // The entry for this session does not exist yet; the update creates it and then hands it to
    // the callback.
    update_pipeline_log_entry(collector, "abc", [](PipelineLogEntry& e) { e.audio_duration_s = 10.0; });
    // Must be in place before the write, or the log line checked below would be missed.
    diag::Capture out;
    auto path = write_pipeline_log(sources(), "abc");
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(fs::path(*path).filename().string().starts_with("pipeline_abc_"));
    const std::string text = testing::read_file(*path);
    EXPECT_TRUE(text.starts_with("session_id=abc\ntimestamp=1970-01-01T00:00:00Z\n\n[system]\n"));
    EXPECT_TRUE(text.ends_with("completed=true\n"));
    EXPECT_TRUE(collector.entries.empty());
    EXPECT_TRUE(out.contains("[PipelineLog] Pipeline log written=true"));

    // The previous write emptied the collector, so this log is made without a stored entry and
    // must still succeed.
    auto error = write_error_log(sources(), "abc", "transcribing", "Transcriptie mislukt: details");
    ASSERT_TRUE(error) << error.error();
    const std::string error_text = testing::read_file(*error);
    EXPECT_NE(error_text.find("error_message=Transcriptie mislukt\n"), std::string::npos);
    // What follows the known text may hold private details and must not reach the file.
    EXPECT_EQ(error_text.find("details"), std::string::npos);
    EXPECT_TRUE(error_text.ends_with("[pipeline]\ncompleted=false\n"));

    // The callback changes nothing, yet the call still puts an entry in the collector, as the
    // count of one below shows.
    update_pipeline_log_entry(collector, "abc", [](PipelineLogEntry&) {});
    write_transcription_complete_log(sources(), "abc");
    EXPECT_EQ(collector.entries.size(), 1u);  // the run's own log keeps the entry
}

} // namespace
} // namespace scribolant::pipeline_log
