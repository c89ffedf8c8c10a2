// A `wavData` byte list of about 100 MB of JSON text, decoded the way the
// router decodes it (the strict reader's packed byte list, then the bytes
// moved out of the node) beside nlohmann::json parsing the same text, in the
// same run. Prints the decoding speed in MB/s of JSON text and the extra heap
// each side holds at its worst moment, as a multiple of the decoded bytes
// (the decoded bytes themselves count: 1.0 is the least possible), each
// against its goal.

#include "../support/heap_meter.h"
#include "common/json/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kTextBytes = 100u * 1000u * 1000u;
constexpr int kRuns = 3;
constexpr double kSpeedGoal = 200.0;  // MB/s of JSON text, at least
constexpr double kHeapGoal = 1.5;     // extra heap as a multiple of the bytes, at most

// Audio-like bytes (a tone with noise), as a 16-bit WAV's bytes spread over 0..255.
std::string byte_list_document()
{
    std::string text = R"({"sessionId":"bench","wavData":[)";
    std::mt19937 random(7);
    for (std::size_t i = 0; text.size() < kTextBytes; ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(random() % 256);
    }
    return text + "]}";
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

int main()
{
    const std::string text = byte_list_document();
    std::size_t bytes = 0;
    std::vector<double> ours, theirs;
    long long our_peak = 0, their_peak = 0;
    for (int run = 0; run < kRuns; ++run) {
        our_peak = std::max(our_peak, heap_peak_during([&] {
            const auto start = Clock::now();
            auto node = scribolant::json::parse(text, {.packed_byte_keys = {"wavData"}});
            scribolant::json::Node* list = node ? node->find_last("wavData") : nullptr;
            std::size_t decoded = 0;
            if (list)
                if (auto read = scribolant::json::take_bytes(*list))
                    decoded = read->size();
            ours.push_back(seconds_of(Clock::now() - start));
            bytes = decoded;
        }));
        their_peak = std::max(their_peak, heap_peak_during([&] {
            const auto start = Clock::now();
            const auto value = nlohmann::json::parse(text);
            const auto decoded = value["wavData"].get<std::vector<std::uint8_t>>();
            theirs.push_back(seconds_of(Clock::now() - start));
            if (decoded.size() != bytes)
                std::fprintf(stderr, "the two decodings differ in length\n");
        }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double mb = static_cast<double>(text.size()) / 1e6;
    const double our_time = ours[kRuns / 2], their_time = theirs[kRuns / 2];
    const double our_speed = mb / our_time;
    const double our_heap = static_cast<double>(our_peak) / static_cast<double>(bytes);
    std::printf("byte list: %.1f MB of JSON text, %zu bytes\n", mb, bytes);
    std::printf("strict packed: %.0f MB/s, extra heap %.2f x the bytes; nlohmann: %.0f MB/s, extra heap %.2f x the "
                "bytes; time ratio strict / nlohmann = %.2f\n",
                our_speed, our_heap, mb / their_time, static_cast<double>(their_peak) / static_cast<double>(bytes),
                our_time / their_time);
    std::printf("goal speed >= %.0f MB/s: %.2f x the goal (%s); goal extra heap <= %.1f x the bytes: %.2f x the goal "
                "(%s)\n",
                kSpeedGoal, our_speed / kSpeedGoal, our_speed >= kSpeedGoal ? "met" : "NOT met", kHeapGoal,
                our_heap / kHeapGoal, our_heap <= kHeapGoal ? "met" : "NOT met");
    return 0;
}
