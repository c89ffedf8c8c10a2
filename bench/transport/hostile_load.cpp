// The browser transport of a `--serve` core under hostile local load: other
// processes on the machine, without the token, try to take its connections
// while the token holder sends commands. Attacks, each alone and then the
// first three at once:
//   page-every-second  260 connections send `GET /` (right Host, no token)
//                      every second and read the answer
//   unread-script      256 connections ask for the page's main script and
//                      never read; each reconnects as soon as it is dropped
//   idle-reconnect     300 connections send nothing and reconnect at once
//                      when dropped
//   pipelined-page     500 connections keep 50 `GET /` requests each in
//                      flight, sending one more for every answer read
//   script-reconnect   2,000 connections download the page's main script
//                      and reconnect at once, more than the listen queue
//                      holds
//   idle-reconnect from four processes
//                      4 x 500 connections that send nothing and reconnect
//                      as soon as they are pushed out, each 500 from a
//                      process of its own (so they get the machine's time as
//                      four programs would)
// The attackers run in a process of their own (or several, as said). Beside them a command with
// the token (`get_version_info`, a new connection each time) every 20 ms:
// its latency, median and worst, and the core's peak resident memory,
// printed beside the goal (median <= 100 ms, worst <= 1 s, RSS < 200 MB),
// and the connections the machine's listen queues dropped meanwhile.
// Usage: hostile_load [seconds per phase, default 8] [executable, default
// this build's] [part of a phase's name: only those phases, beside the
// reference]. Not run by CI.

#include "platform/tcp.h"
#include "support/served_core.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string_view>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalMedianMs = 100;
constexpr double kGoalWorstMs = 1000;
constexpr double kGoalRssMb = 200;

struct Target {
    int port = 0;
    std::string token;
    std::uint32_t pid = 0;
    std::string script;  // path of the page's largest script
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
};

std::unique_ptr<platform::TcpConnection> connect(const Target& target)
{
    auto connection = platform::TcpConnection::connect_loopback(target.port);
    return connection ? std::move(connection).value() : nullptr;
}

// One answer: head, then Content-Length bytes. Nothing on failure.
std::optional<std::string> read_answer(platform::TcpConnection& connection, Clock::time_point deadline)
{
    std::string got;
    char buffer[64 * 1024];
    std::size_t need = std::string::npos;
    while (got.size() < need) {
        auto n = connection.read_some(buffer, sizeof buffer, deadline);
        if (!n || *n == 0)
            return std::nullopt;
        got.append(buffer, *n);
        const std::size_t end = got.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            std::smatch length;
            const std::string head = got.substr(0, end);
            need = std::regex_search(head, length, std::regex("Content-Length: (\\d+)"))
                       ? end + 4 + std::stoull(length[1])
                       : end + 4;
        }
    }
    return got;
}

// Blocks until the server has dropped the connection (or the stop comes).
void wait_until_dropped(platform::TcpConnection& connection, const std::atomic<bool>& stop)
{
    platform::Waker never;
    while (!stop) {
        switch (connection.wait(never, 200ms)) {
        case platform::TcpConnection::Event::Closed:
            return;
        case platform::TcpConnection::Event::Input:
            std::this_thread::sleep_for(20ms);  // unread bytes: look again shortly
            break;
        default:
            break;
        }
    }
}

std::string fmt_ms(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

std::uint64_t rss_kib(std::uint32_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6));
    return 0;
}

// ---- attacks ------------------------------------------------------------------

using Attack = std::function<void(const Target&, int index, const std::atomic<bool>& stop)>;

void page_every_second(const Target& target, int index, const std::atomic<bool>& stop)
{
    const std::string request = "GET / HTTP/1.1\r\n" + target.host() + "\r\n";
    // Spread over the second, like independent processes.
    auto next = Clock::now() + std::chrono::milliseconds(index * 1000 / 260);
    std::unique_ptr<platform::TcpConnection> connection;
    while (!stop) {
        std::this_thread::sleep_until(next);
        next += 1s;
        for (int attempt = 0; attempt < 2 && !stop; ++attempt) {
            if (!connection)
                connection = connect(target);
            if (connection && connection->write_all(request, Clock::now() + 5s) &&
                read_answer(*connection, Clock::now() + 5s))
                break;
            connection.reset();  // dropped by the server: once more on a new one
        }
    }
}

void unread_script(const Target& target, int, const std::atomic<bool>& stop)
{
    const std::string request = "GET " + target.script + " HTTP/1.1\r\n" + target.host() + "\r\n";
    while (!stop) {
        auto connection = connect(target);
        if (!connection || !connection->write_all(request, Clock::now() + 5s)) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        wait_until_dropped(*connection, stop);
    }
}

void idle_reconnect(const Target& target, int, const std::atomic<bool>& stop)
{
    while (!stop) {
        auto connection = connect(target);
        if (!connection) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        wait_until_dropped(*connection, stop);
    }
}

// Keeps kInFlight requests on one connection, one more for each answer.
void pipelined_page(const Target& target, int, const std::atomic<bool>& stop)
{
    constexpr int kInFlight = 50;
    const std::string request = "GET / HTTP/1.1\r\n" + target.host() + "\r\n";
    std::string burst;
    for (int i = 0; i < kInFlight; ++i)
        burst += request;
    char buffer[64 * 1024];
    while (!stop) {
        auto connection = connect(target);
        if (!connection || !connection->write_all(burst, Clock::now() + 5s)) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // Answers are counted by their status lines; the last 8 bytes of a
        // read are looked at again with the next, where a status line (9
        // bytes to its space) may go on.
        std::string tail;
        while (!stop) {
            auto n = connection->read_some(buffer, sizeof buffer, Clock::now() + 5s);
            if (!n || *n == 0)
                break;
            std::string seen = tail + std::string(buffer, *n);
            int answers = 0;
            for (std::size_t at = seen.find("HTTP/1.1 "); at != std::string::npos; at = seen.find("HTTP/1.1 ", at + 1))
                ++answers;
            tail = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 8));
            std::string more;
            for (int i = 0; i < answers; ++i)
                more += request;
            if (!more.empty() && !connection->write_all(more, Clock::now() + 5s))
                break;
        }
    }
}

void script_reconnect(const Target& target, int, const std::atomic<bool>& stop)
{
    const std::string request = "GET " + target.script + " HTTP/1.1\r\n" + target.host() + "Connection: close\r\n\r\n";
    while (!stop) {
        auto connection = connect(target);
        if (!connection || !connection->write_all(request, Clock::now() + 5s)) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        (void)read_answer(*connection, Clock::now() + 5s);
    }
}

struct Phase {
    std::string name;
    std::vector<std::pair<std::string, int>> attacks;  // attack, connections per process
    int processes = 1;
};

const std::vector<std::pair<std::string, Attack>>& attacks()
{
    static const std::vector<std::pair<std::string, Attack>> all = {
        {"page-every-second", page_every_second}, {"unread-script", unread_script},
        {"idle-reconnect", idle_reconnect},       {"pipelined-page", pipelined_page},
        {"script-reconnect", script_reconnect},
    };
    return all;
}

// The attacker process: `hostile_load --attack <port> <script> <name>=<count>...`,
// until it is killed.
int run_attackers(int argc, char** argv)
{
    Target target;
    target.port = std::atoi(argv[2]);
    target.script = argv[3];
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int a = 4; a < argc; ++a) {
        const std::string spec = argv[a];
        const std::string name = spec.substr(0, spec.find('='));
        const int count = std::atoi(spec.substr(spec.find('=') + 1).c_str());
        for (const auto& [known, attack] : attacks())
            if (known == name)
                for (int i = 0; i < count; ++i)
                    attackers.emplace_back([&target, &stop, attack = attack, i] { attack(target, i, stop); });
    }
    for (auto& attacker : attackers)
        attacker.join();
    return 0;
}

// Connections the machine's listen queues dropped so far (TcpExt ListenDrops).
std::uint64_t listen_drops()
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:"))
            continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        std::string name;
        std::string value;
        while (name_words >> name && value_words >> value)
            if (name == "ListenDrops")
                return std::stoull(value);
    }
    return 0;
}

// ---- the token holder -------------------------------------------------------

struct Measured {
    std::vector<double> latencies_ms;
    int failed = 0;
    std::uint64_t peak_rss_kib = 0;
    std::uint64_t listen_drops = 0;
};

double command_ms(const Target& target, bool& ok)
{
    const std::string request = "POST /ipc/get_version_info HTTP/1.1\r\n" + target.host() +
                                "Authorization: Bearer " + target.token +
                                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    const auto start = Clock::now();
    auto connection = connect(target);
    std::optional<std::string> answer;
    if (connection && connection->write_all(request, start + 30s))
        answer = read_answer(*connection, start + 30s);
    ok = answer && answer->starts_with("HTTP/1.1 200 ");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Measured run_phase(const Target& target, const Phase& phase, std::chrono::seconds length)
{
    std::vector<pid_t> attackers;
    if (!phase.attacks.empty()) {
        std::vector<std::string> words = {"/proc/self/exe", "--attack", std::to_string(target.port), target.script};
        for (const auto& [name, count] : phase.attacks)
            words.push_back(name + "=" + std::to_string(count));
        std::vector<char*> args;
        for (std::string& word : words)
            args.push_back(word.data());
        args.push_back(nullptr);
        for (int p = 0; p < phase.processes; ++p) {
            const pid_t attacker = ::fork();
            if (attacker == 0) {
                ::execv(args[0], args.data());
                ::_exit(127);
            }
            attackers.push_back(attacker);
        }
        // The attack settles before the measuring starts.
        std::this_thread::sleep_for(3s);
    }

    Measured measured;
    const std::uint64_t drops_before = listen_drops();
    std::atomic<bool> measuring{true};
    std::thread memory([&] {
        while (measuring) {
            measured.peak_rss_kib = std::max(measured.peak_rss_kib, rss_kib(target.pid));
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        bool ok = false;
        measured.latencies_ms.push_back(command_ms(target, ok));
        if (!ok)
            ++measured.failed;
        std::this_thread::sleep_for(20ms);
    }
    measuring = false;
    memory.join();
    measured.listen_drops = listen_drops() - drops_before;
    for (pid_t attacker : attackers)
        if (attacker > 0)
            ::kill(attacker, SIGKILL);
    for (pid_t attacker : attackers)
        if (attacker > 0)
            ::waitpid(attacker, nullptr, 0);
    if (!attackers.empty())
        std::this_thread::sleep_for(2s);  // the core lets go of the dropped connections
    return measured;
}

// The largest script the entry page names.
std::string page_script(const Target& target, std::size_t& size)
{
    std::string best;
    size = 0;
    auto connection = connect(target);
    if (!connection || !connection->write_all("GET / HTTP/1.1\r\n" + target.host() + "\r\n", Clock::now() + 5s))
        return best;
    const std::string page = read_answer(*connection, Clock::now() + 5s).value_or("");
    const std::regex script_src(R"(src="(/[^"]+\.js)\")");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), script_src); it != std::sregex_iterator(); ++it) {
        const std::string path = (*it)[1];
        if (!connection->write_all("GET " + path + " HTTP/1.1\r\n" + target.host() + "\r\n", Clock::now() + 5s))
            break;
        const std::string file = read_answer(*connection, Clock::now() + 5s).value_or("");
        const std::size_t bytes = file.size() - std::min(file.size(), file.find("\r\n\r\n") + 4);
        if (bytes > size) {
            size = bytes;
            best = path;
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    // The attackers' process inherits the raised descriptor limit.
    if (argc > 4 && std::string_view(argv[1]) == "--attack")
        return run_attackers(argc, argv);
    const auto length = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 8);
    // Every attacker holds a descriptor of its own.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    const fs::path root = fs::temp_directory_path() / ("scribolant-hostile-load-" + std::to_string(::getpid()));
    fs::create_directories(root / "exe");
    const fs::path exe = root / "exe" / "scribolant";
    std::error_code error;
    const fs::path built = argc > 2 ? fs::path(argv[2]) : fs::path(SCRIBOLANT_BUILD_DIR) / "scribolant";
    fs::create_hard_link(built, exe, error);
    if (error)
        fs::copy_file(built, exe);
    testing::ServedCore core = testing::start_served_core(exe, testing::home_environment(root / "home"));
    if (core.port == 0) {
        std::fprintf(stderr, "hostile_load: the core did not start:\n%s%s\n", core.output.c_str(),
                     core.errors->text().c_str());
        return 1;
    }
    Target target{core.port, core.token, core.child.pid(), {}};
    std::size_t script_size = 0;
    target.script = page_script(target, script_size);
    if (target.script.empty()) {
        std::fprintf(stderr, "hostile_load: the page names no script\n");
        return 1;
    }
    std::printf("hostile_load: core pid %" PRIu32 ", page script %s (%.2f MB), %lld s per phase\n", target.pid,
                target.script.c_str(), script_size / 1e6, static_cast<long long>(length.count()));
    std::printf("goal during each attack: command median <= %.0f ms, worst <= %.0f ms, core RSS < %.0f MB\n\n",
                kGoalMedianMs, kGoalWorstMs, kGoalRssMb);
    std::printf("%-36s %8s %16s %16s %7s %12s %12s  %s\n", "attack", "commands", "median ms/goal", "worst ms/goal",
                "failed", "peak RSS MB", "listen drops", "goal");

    const std::vector<Phase> phases = {
        {"none (reference)", {}},
        {"page-every-second x260", {{"page-every-second", 260}}},
        {"unread-script x256", {{"unread-script", 256}}},
        {"idle-reconnect x300", {{"idle-reconnect", 300}}},
        {"all three at once", {{"page-every-second", 260}, {"unread-script", 256}, {"idle-reconnect", 300}}},
        {"pipelined-page x500 (50 in flight)", {{"pipelined-page", 500}}},
        {"script-reconnect x2000", {{"script-reconnect", 2000}}},
        {"idle-reconnect 4 processes x500", {{"idle-reconnect", 500}}, 4},
    };
    bool all_met = true;
    const std::string only = argc > 3 ? argv[3] : "";
    for (const Phase& phase : phases) {
        if (!only.empty() && !phase.attacks.empty() && phase.name.find(only) == std::string::npos)
            continue;
        Measured m = run_phase(target, phase, length);
        std::sort(m.latencies_ms.begin(), m.latencies_ms.end());
        const double median = m.latencies_ms.empty() ? 0 : m.latencies_ms[m.latencies_ms.size() / 2];
        const double worst = m.latencies_ms.empty() ? 0 : m.latencies_ms.back();
        const double rss_mb = m.peak_rss_kib * 1024 / 1e6;
        const bool met = m.failed == 0 && median <= kGoalMedianMs && worst <= kGoalWorstMs && rss_mb < kGoalRssMb;
        all_met = all_met && met;
        const std::string median_text = fmt_ms(median) + " / " + fmt_ms(kGoalMedianMs);
        const std::string worst_text = fmt_ms(worst) + " / " + fmt_ms(kGoalWorstMs);
        std::printf("%-36s %8zu %16s %16s %7d %12.1f %12" PRIu64 "  %s\n", phase.name.c_str(), m.latencies_ms.size(),
                    median_text.c_str(), worst_text.c_str(), m.failed, rss_mb, m.listen_drops, met ? "met" : "MISSED");
        std::fflush(stdout);
    }

    ::kill(static_cast<pid_t>(target.pid), SIGTERM);
    if (!core.child.wait_for(30s))
        (void)core.child.kill();
    fs::remove_all(root, error);
    return all_met ? 0 : 1;
}
