#pragma once
// The synthetic meetings the diarization benches share: made by the
// committed fixture script (tests/fixtures/diarization/meetings) into the
// build's bench/meetings folder, and read back as the transcript lines a run
// gets.

#include "bench/support/run_command.h"
#include "diarization/types/types.h"
#include "platform/file.h"

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace scribolant::bench::meetings {

inline const std::filesystem::path fixtures =
    std::filesystem::path(SCRIBOLANT_SOURCE_DIR) / "tests/fixtures/diarization/meetings";

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The meeting's folder once make_meeting.py has made it there (or found it
// made) with the given arguments after the folder; nothing when it failed.
inline std::optional<std::filesystem::path> make(const std::string& name, const std::string& arguments)
{
    const std::filesystem::path dir = std::filesystem::path(SCRIBOLANT_BUILD_DIR) / "bench/meetings" / name;
    if (!run_command("/usr/bin/python3 " + quoted(fixtures / "make_meeting.py") + " " + quoted(dir) + " " + arguments))
        return std::nullopt;
    return dir;
}

// segments.tsv: id, start, end, text per line.
inline std::vector<diarization::InputTranscriptSegment> read_segments(const std::filesystem::path& path)
{
    std::vector<diarization::InputTranscriptSegment> segments;
    auto text = platform::read_whole_file(path);
    std::istringstream lines(text ? *text : std::string());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        diarization::InputTranscriptSegment s;
        if (fields >> s.id >> s.start >> s.end)
            segments.push_back(std::move(s));
    }
    return segments;
}

} // namespace scribolant::bench::meetings
