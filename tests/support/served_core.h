#pragma once
// The real executable under `--serve` for tests that go through the browser
// transport. Start-up kills stray whisper-cli below the executable's folder,
// so each test runs a link of the executable from a folder of its own.

#include "platform/process.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::testing {

// A hard link (or copy) of build/scribolant in a new sandbox folder.
std::filesystem::path private_executable();

// Standard output after the "Serving on" line, as the background reader
// collects it.
class OutputLog {
public:
    void append(const char* data, std::size_t size)
    {
        {
            std::lock_guard lock(m_mutex);
            m_text.append(data, size);
        }
        m_grown.notify_all();
    }
    std::string text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    // The reader runs behind the child: a line the child printed before it
    // answered a request may not be here yet. Waits until `needle` arrived
    // (true) or `limit` passed (false).
    bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        std::unique_lock lock(m_mutex);
        return m_grown.wait_for(lock, limit, [&] { return m_text.find(needle) != std::string::npos; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_grown;
    std::string m_text;
};

struct ServedCore {
    platform::Child child;
    int port = 0;          // 0: the "Serving on" line never came
    std::string token;     // the bearer token of the line
    std::string output;    // standard output up to that line
    std::shared_ptr<OutputLog> later = std::make_shared<OutputLog>();
    std::shared_ptr<OutputLog> errors = std::make_shared<OutputLog>();  // standard error, read in the background
};

// private_executable() with the build's bin folder beside it, its engines
// replaced by the stand-ins (build/bin/engines holds the real programs once
// set-up built them).
std::filesystem::path executable_with_standins();

// HOME and the XDG folders inside `home` (a demo-home home, for instance).
platform::Environment home_environment(const std::filesystem::path& home);

// Reads `pipe` to its end on a detached thread into `into`, so a child's
// pipe never fills.
void drain_in_background(std::optional<platform::File> pipe, std::shared_ptr<OutputLog> into);

// The live (not zombie) processes whose parent is `pid`, each with the file
// name of its executable ("" when it cannot be read).
struct LiveChild {
    int pid = 0;
    std::string exe;
};
std::vector<LiveChild> live_children_of(int pid);

// Starts `exe --serve` (then `extra_args`) with the test's environment plus
// `extra` and reads up to its "Serving on" line; the rest of standard output
// is read in the background into `later` (standard error into `errors`) so
// the pipes never fill.
ServedCore start_served_core(const std::filesystem::path& exe, const platform::Environment& extra = {},
                             const std::vector<std::string>& extra_args = {});

} // namespace scribolant::testing
