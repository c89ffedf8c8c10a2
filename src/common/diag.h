#pragma once
// The tagged diagnostic lines of the core: "[Tag] message" to standard output
// (progress, success) or standard error (failures), one whole line per call,
// safe from any thread. Never pass a secret (password, token, key) here.
//
// Tests capture the lines instead of printing them with diag::Capture.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::diag {

enum class Stream { Out, Err };

void out(std::string_view line);  // standard output
void err(std::string_view line);  // standard error
void write(Stream stream, std::string_view line);

// Outside text (the page's, a user's) made fit for one line: line breaks and
// other control characters become blanks.
std::string one_line(std::string_view text);

struct Line {
    Stream stream;
    std::string text;
};

// While alive, lines are collected here instead of printed (all threads).
// Not nestable.
class Capture {
public:
    Capture();
    // Also calls on_line with every line as it is written, on the writing
    // thread, under the capture's lock: it must not write lines itself.
    explicit Capture(std::function<void(const Line&)> on_line);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;  // both streams, in order
    bool contains(std::string_view needle) const;
};

} // namespace scribolant::diag
