#pragma once
// Whether a process the test started (by the pid its script wrote) has been
// killed: gone, or a zombie waiting for its parent. Polls with a generous
// limit, as a loaded machine may take its time to remove it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

inline bool process_gone(const std::string& pid_text)
{
    const std::filesystem::path proc = "/proc/" + pid_text.substr(0, pid_text.find('\n'));
    for (int i = 0; i < 600; ++i) {
        std::ifstream stat(proc / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}
