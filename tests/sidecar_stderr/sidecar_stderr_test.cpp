/*
 * Checks how the stderr of helper processes is bounded, scrubbed and interpreted. StderrCapture
 * accepts lines until a line, byte or time limit refuses one, and then stays closed until reset(),
 * so the limit tests build a new capture for each case. The remaining tests pass text straight to
 * free functions that sanitise a line, pick out relevant llama lines, classify a whole whisper run
 * and recognise timestamp lines. Times are passed in as arguments, so no test has to wait.
 */
#include "sidecar_stderr/sidecar_stderr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace scribolant::sidecar_stderr;
using namespace std::chrono_literals;

TEST(StderrCapture, RefusesThe151stLineAndEverythingAfter)
{
    StderrCapture capture;
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(capture.push("x"));
    // An empty line adds no bytes, so only the line count can refuse it. Reaching the limit is
    // reported as truncated and not as an error.
    EXPECT_FALSE(capture.push(""));
    auto snap = capture.snapshot();
    EXPECT_TRUE(snap.truncated);
    EXPECT_EQ(snap.lines.size(), 150u);
    EXPECT_EQ(snap.total_bytes, 150u);
    EXPECT_FALSE(snap.error.has_value());
}

TEST(StderrCapture, ByteBoundIsInclusiveAndSticky)
{
    struct Case {
        std::size_t next;
        bool accepted;
    };
    // The limit is 16384 bytes: 16380 + 4 fills it exactly and is accepted, 16380 + 5 is one too
    // many. A refused line is dropped whole, so the total stays at 16380.
    const std::vector<Case> cases = {{4, true}, {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        StderrCapture capture;
        ASSERT_TRUE(capture.push(std::string(16380, 'a')));
        EXPECT_EQ(capture.push(std::string(c.next, 'b')), c.accepted);
        // Full, or (after the refusal) sticky although one byte would fit.
        EXPECT_FALSE(capture.push("c"));
        EXPECT_TRUE(capture.snapshot().truncated);
        EXPECT_EQ(capture.snapshot().total_bytes, c.accepted ? 16384u : 16380u);
    }
}

TEST(StderrCapture, TimeLimitCountsWholeSeconds)
{
    const auto start = StderrCapture::Clock::time_point{} + 1000s;
    struct Case {
        std::chrono::milliseconds offered_after;
        bool accepted;
    };
    // Elapsed time is cut down to whole seconds: 119.9 s counts as 119 and is still inside the
    // limit of 120, while rounding to the nearest second would refuse it. At exactly 120 s the
    // line is refused.
    const std::vector<Case> cases = {{0ms, true}, {119900ms, true}, {120000ms, false}, {500000ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered_after.count());
        StderrCapture capture(120s, start);
        EXPECT_EQ(capture.push("line", start + c.offered_after), c.accepted);
    }
    StderrCapture unlimited(std::nullopt, start);
    EXPECT_TRUE(unlimited.push("line", start + 100000s));
}

TEST(StderrCapture, ResetStartsOver)
{
    StderrCapture capture;
    // One push more than the limit, so the capture is closed before reset() has to open it again.
    for (int i = 0; i < 151; ++i)
        (void)capture.push("x");
    capture.reset();
    EXPECT_TRUE(capture.push("y"));
    auto snap = capture.snapshot();
    EXPECT_EQ(snap.lines, std::vector<std::string>{"y"});
    EXPECT_FALSE(snap.truncated);
}

TEST(SanitizeStderrLine, ScrubsPathsTokensAndLength)
{
    const std::string word40(40, 'k');
    const std::string word41(41, 'k');
    std::string short_words_201;
    // Short words keep the text clear of the redaction of words over 40 bytes, so only the length
    // rule can change it.
    while (short_words_201.size() < 201)
        short_words_201 += short_words_201.empty() ? "abcd" : " abcd";
    short_words_201.resize(201);  // ends in a partial word; 201 ASCII bytes
    std::string short_words_200 = short_words_201.substr(0, 200);
    // Words of four letters and a blank put a blank at index 199. It would be trimmed from the end
    // of the line, so a letter takes its place to keep the input at 200 bytes.
    if (short_words_200.back() == ' ')
        short_words_200.back() = 'x';

    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Drive and UNC paths swallow the rest of the line, "(75 MB)" included, while slash paths stop
    // at a blank but take a closing quote or colon with them. A slash right after a letter or
    // digit, as in 50/100, starts no path. An overlong line keeps 197 characters, which with the
    // dots makes 200.
    const std::vector<Case> cases = {
        {"drive path to end of line", R"(load_model: loading D:\Models\tiny.bin (75 MB))", "load_model: loading <PATH>"},
        {"short drive path stays", R"(at C:\ab)", R"(at C:\ab)"},
        {"UNC path", R"(open \\server\share\x failed)", "open <PATH>"},
        {"home path up to blank", "loading /home/anna/models/x.bin now", "loading <PATH> now"},
        // Every absolute path, not only a few top-level folders.
        {"media path", "reading /media/anna/usb/meeting.wav done", "reading <PATH> done"},
        {"root-level path", "exe=/srv/app/bin/whisper-cli", "exe=<PATH>"},
        {"quoted path", "open '/mnt/data/x.gguf' failed", "open '<PATH> failed"},
        {"path at line start", "/root/x: no such file", "<PATH> no such file"},
        {"fraction and and/or stay", "50/100 tokens and/or 3 /s", "50/100 tokens and/or 3 <PATH>"},
        {"lone slash stays", "a / b", "a / b"},
        {"41-byte word redacted", "key " + word41 + " end", "key <REDACTED> end"},
        {"40-byte word kept", "key " + word40, "key " + word40},
        {"white space runs collapse", "  a \t  b\u00a0c  ", "a b c"},
        {"200 bytes whole", short_words_200, short_words_200},
        {"201 bytes cut", short_words_201, short_words_201.substr(0, 197) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_stderr_line(c.in), c.out);
    }
}

TEST(SanitizeStderrLine, CutsByCharactersNotBytes)
{
    std::string line;
    for (int i = 0; i < 50; ++i)
        line += "ëëë ";  // 7 bytes, 4 characters per round
    // The length is tested in bytes but cut in characters. Without its last blank the line has 199
    // characters, yet 349 bytes, so it is cut. Counting 197 bytes instead could split an "ë" in
    // two.
    std::string out = sanitize_stderr_line(line);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.substr(out.size() - 3), "...");
    // 197 characters: 49 full rounds (196 characters) and one more "ë".
    std::string expected;
    for (int i = 0; i < 49; ++i)
        expected += "ëëë ";
    expected += "ë...";
    EXPECT_EQ(out, expected);
}

TEST(LlamaStderrFilter, KeepsKeywordLines)
{
    struct Case {
        const char* line;
        bool relevant;
    };
    // Capitals do not matter, as "MODELS" shows, and the plural "errors" counts too. Progress
    // dots, empty lines and routine slot messages are dropped.
    const std::vector<Case> cases = {
        {"llama_model_load: loaded meta data", true},
        {"two errors seen", true},
        {"all MODELS ready", true},
        {"ggml_cuda_init: found 1 CUDA devices", true},
        {"..........", false},
        {"", false},
        {"slot update_slots: id 0 | task 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_relevant_llama_stderr_line(c.line), c.relevant);
    }
}

TEST(WhisperStderrClass, ClassifiesCudaRuns)
{
    const std::string cuda = "ggml_cuda_init: found 1 CUDA devices:\n  Device 0: NVIDIA RTX, compute capability 8.6";
    struct Case {
        const char* name;
        std::string text;
        StderrCudaClass expected;
    };
    // Detection needs both a found line and a device line, in any capitals; the init line is not
    // required. An error anywhere in the text outweighs a complete detection, so the whole output
    // has to be classified at once.
    const std::vector<Case> cases = {
        {"init, found and device", cuda, StderrCudaClass::CudaDetected},
        {"plus an error line anywhere", cuda + "\nwhisper: some error later", StderrCudaClass::CudaInitFailed},
        {"init with no cuda-capable", "ggml_cuda_init: no CUDA-capable device is detected", StderrCudaClass::CudaInitFailed},
        {"init without device line", "ggml_cuda_init: found 1 CUDA devices", StderrCudaClass::Other},
        {"found two but no device line", "found 2 CUDA devices\nusing CPU", StderrCudaClass::Other},
        {"found and device without init", "Found 1 CUDA device\ndevice 0: RTX", StderrCudaClass::CudaDetected},
        {"device without found", "device 0: something", StderrCudaClass::Other},
        {"nothing", "", StderrCudaClass::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_whisper_stderr(c.text), c.expected);
    }
}

TEST(WhisperStderrClass, TimestampLines)
{
    EXPECT_TRUE(is_whisper_timestamp_line("[00:00:01.000 --> 00:00:02.000]  Hallo"));
    // The bracket has to be the very first character and the hours need two digits, so neither a
    // leading blank nor "[0:" passes.
    EXPECT_FALSE(is_whisper_timestamp_line(" [00:00:01.000"));
    EXPECT_FALSE(is_whisper_timestamp_line("[0:00:01.000"));
}
