#include "common/diag.h"

#include <cstdio>
#include <cstdlib>

namespace scribolant::diag {

namespace {

// One lock for printing and capturing, so a line is never split by another
// thread's line and a capture sees the lines in the order they were written.
std::mutex g_mutex;
bool g_capturing = false;
std::vector<Line> g_captured;
std::function<void(const Line&)> g_on_line;

} // namespace

std::string one_line(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

void write(Stream stream, std::string_view line)
{
    std::lock_guard lock(g_mutex);
    if (g_capturing) {
        g_captured.push_back(Line{stream, std::string(line)});
        if (g_on_line)
            g_on_line(g_captured.back());
        return;
    }
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

void out(std::string_view line) { write(Stream::Out, line); }
void err(std::string_view line) { write(Stream::Err, line); }

Capture::Capture()
{
    std::lock_guard lock(g_mutex);
    if (g_capturing) {
        // Two captures would steal each other's lines; that is a test bug.
        std::fputs("diag::Capture is not nestable\n", stderr);
        std::abort();
    }
    g_capturing = true;
    g_captured.clear();
}

Capture::Capture(std::function<void(const Line&)> on_line) : Capture()
{
    std::lock_guard lock(g_mutex);
    g_on_line = std::move(on_line);
}

Capture::~Capture()
{
    std::lock_guard lock(g_mutex);
    g_capturing = false;
    g_captured.clear();
    g_on_line = nullptr;
}

std::vector<Line> Capture::lines() const
{
    std::lock_guard lock(g_mutex);
    return g_captured;
}

std::vector<std::string> Capture::texts() const
{
    std::lock_guard lock(g_mutex);
    std::vector<std::string> texts;
    texts.reserve(g_captured.size());
    for (const Line& line : g_captured)
        texts.push_back(line.text);
    return texts;
}

bool Capture::contains(std::string_view needle) const
{
    std::lock_guard lock(g_mutex);
    for (const Line& line : g_captured) {
        if (line.text.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace scribolant::diag
