/*
 * Checks how whisper's stderr and stdout are consumed. Single stderr lines go straight into the
 * line handler, while the reader tests use real pipes, filled by a thread or left open. Progress
 * lines turn into log lines and events, error lines land in a shared capture, and a reader returns
 * the text it read. The readers take ownership of the read end and finish at end of file or on a
 * stop request.
 */
#include "transcription/whisper/whisper_output.h"

#include "common/diag.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace scribolant::transcription {
namespace {

// Records emitted events in the order they arrive. The callback from emit() holds a pointer to
// this object, so the object must outlive it and stay where it is.
struct Events {
    std::vector<std::pair<std::string, json::Value>> seen;
    EmitEvent emit()
    {
        return [this](const std::string& name, const json::Value& payload) { seen.emplace_back(name, payload); };
    }
};

// A pipe whose write end a thread fills with `bytes` and then closes.
struct FilledPipe {
    // The writing needs its own thread because a pipe holds a limited amount: a text larger than
    // its buffer would block the writer until someone reads, and the test thread is the one that
    // reads.
    explicit FilledPipe(std::string bytes)
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = platform::File::adopt(fds[0]);
        writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            std::size_t at = 0;
            while (at < bytes.size()) {
                // A write may take fewer bytes than offered, so the loop moves on by what was
                // taken. After an error it stops, and the write end is still closed so that the
                // reader sees end of file.
                const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    // Destroying a thread that was not joined ends the program. The join returns once the writer
    // is done, so a long text must be read before the pipe goes out of scope.
    ~FilledPipe() { writer.join(); }
    std::optional<platform::File> read_end;
    std::thread writer;
};

TEST(WhisperStderr, LinesBecomeProgressEventsOrCapturedLines)
{
    // The logged text and the parsed number are separate results: "+7" is logged with its sign but
    // reported as 7, and "abc" is logged although no event follows. 4294967296 is 2^32, one more
    // than a 32-bit number holds, so it too is logged without an event. State and transcript lines
    // leave no trace, and an error line is captured with its path replaced.
    const struct {
        const char* name;
        std::string line;
        const char* log;  // nullptr: no progress line
        std::optional<std::uint32_t> progress;
        std::vector<std::string> captured;
    } cases[] = {
        {"callback", "whisper_print_progress_callback: progress =  45%\n", "[Transcription] Whisper progress: 45%", 45, {}},
        {"double percent", "progress = 100%%\n", "[Transcription] Whisper progress: 100%", 100, {}},
        {"plus sign", "progress = +7%\r\n", "[Transcription] Whisper progress: +7%", 7, {}},
        {"letters", "whisper_print_progress_callback: progress = abc\n", "[Transcription] Whisper progress: abc%", std::nullopt, {}},
        {"overflow", "progress = 4294967296%\n", "[Transcription] Whisper progress: 4294967296%", std::nullopt, {}},
        {"state line without number", "whisper_full_with_state: decoding\n", nullptr, std::nullopt, {}},
        {"transcript line", "  [00:00:01.000 --> 00:00:02.000]  Hallo\n", nullptr, std::nullopt, {}},
        {"error with a path", "error: cannot open /home/piet/model.bin\n", nullptr, std::nullopt, {"error: cannot open <PATH>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        auto capture = std::make_shared<sidecar_stderr::StderrCapture>();
        diag::Capture lines;
        handle_whisper_stderr_line(c.line, "s1", events.emit(), capture);
        EXPECT_EQ(lines.texts(), c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
        if (c.progress) {
            // One progress line gives two events, in this order and with different payloads; the
            // second is compared as a whole JSON value.
            ASSERT_EQ(events.seen.size(), 2u);
            EXPECT_EQ(events.seen[0].first, "transcription-progress");
            EXPECT_EQ(events.seen[0].second, transcription_progress_payload("s1", "transcribing", *c.progress));
            EXPECT_EQ(events.seen[1].first, "pipeline:transcription-progress");
            EXPECT_EQ(events.seen[1].second, json::Value::parse(R"({"session_id":"s1","progress":)" +
                                                                std::to_string(*c.progress) + "}"));
        } else {
            EXPECT_TRUE(events.seen.empty());
        }
        EXPECT_EQ(capture->snapshot().lines, c.captured);
    }
}

TEST(WhisperStderr, ReadsOnPastBytesThatAreNotUtf8)
{
    // Stopping at the bad line would leave the child writing into a closed
    // pipe; everything after it must still be read and handled.
    std::string bytes = "bad \xff\xfe line\n";
    // The filler comes to about 234,000 bytes, more than a default Linux pipe holds, so a reader
    // that gave up early would leave the writer blocked.
    for (int i = 0; i < 5000; ++i)
        bytes += "whisper_print_timings: filler line number " + std::to_string(i) + "\n";
    // The last line has no newline, which checks that the remainder at end of file is not dropped.
    bytes += "progress = 100%\nlast line without end";
    FilledPipe pipe(bytes);
    Events events;
    diag::Capture lines;
    // Without a capture the reader must still work; it is optional here.
    const std::string text = read_whisper_stderr(std::move(pipe.read_end), "s1", events.emit(), nullptr);
    // rfind with position 0 is a test for "starts with". Each of the two bad bytes becomes its own
    // U+FFFD.
    EXPECT_EQ(text.rfind("bad \xEF\xBF\xBD\xEF\xBF\xBD line\n", 0), 0u);
    EXPECT_NE(text.find("last line without end"), std::string::npos);
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[0].second["progress"], 100);
}

TEST(WhisperStdout, WholeTextOrNothing)
{
    {
        FilledPipe pipe("main: processing\nklaar\n");
        EXPECT_EQ(read_whisper_stdout(std::move(pipe.read_end)), "main: processing\nklaar\n");
    }
    {
        // Unlike stderr, where bad bytes are replaced, one bad byte in stdout discards the whole
        // text, including the valid part before it.
        FilledPipe pipe("ok \xff\n");
        EXPECT_EQ(read_whisper_stdout(std::move(pipe.read_end)), "");
    }
    // A missing pipe gives empty text from both readers.
    EXPECT_EQ(read_whisper_stdout(std::nullopt), "");
    EXPECT_EQ(read_whisper_stderr(std::nullopt, "s", nullptr, nullptr), "");
}

TEST(WhisperReaders, AStopEndsAReaderWhoseWriterStaysOpen)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::stop_source stop;
    std::thread stopper([&] {
        // The delay gives the reader time to be waiting in the pipe when the stop arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    // No byte is ever written and the write end stays open, so there is no end of file and the
    // stop is what lets this call return. Closing fds[1] any earlier would end the read by another
    // route.
    EXPECT_EQ(read_whisper_stderr(platform::File::adopt(fds[0]), "s", nullptr, nullptr, stop.get_token()), "");
    stopper.join();
    ::close(fds[1]);
}

TEST(WhisperStderr, SnapshotIsTheLastThreeLines)
{
    EXPECT_TRUE(whisper_stderr_snapshot(nullptr).empty());
    auto capture = std::make_shared<sidecar_stderr::StderrCapture>();
    for (int i = 1; i <= 7; ++i)
        capture->push("regel " + std::to_string(i));
    // Seven lines go in and the last three come out, oldest first.
    EXPECT_EQ(whisper_stderr_snapshot(capture), (std::vector<std::string>{"regel 5", "regel 6", "regel 7"}));
}

} // namespace
} // namespace scribolant::transcription
