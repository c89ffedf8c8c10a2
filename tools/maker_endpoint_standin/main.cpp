// Stand-in for the maker's web endpoint: serves POST /api/feedback and
// GET /version.json (and any other path) on 127.0.0.1 from a script file, so
// that feedback and the update check can run end to end on this machine.
//
//   maker-endpoint <script.json>
//
// Prints the port it listens on as the first line of standard output, then
// one JSON line per request: {"method", "path", "headers" (lower-case
// names), "body"}. Ends on SIGTERM or SIGINT.
//
// The script is read again for every request, so a test changes the answers
// by rewriting it. It maps a path to one answer, or to a list of answers of
// which the n-th request since the script last changed gets the n-th (the
// last one repeats). An answer is an object of
//   "status"          HTTP status (default 200; 302 with "redirect")
//   "body"            body text (default empty)
//   "contentType"     default "application/json"
//   "delayMs"         wait this long before answering
//   "declaredLength"  Content-Length to announce instead of the body's; the
//                     body is cut there, or the connection closed after the
//                     body when the announced length is longer
//   "redirect"        Location header
// A path the script does not name gets 404; an unreadable script gets 500.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;

struct Script {
    std::mutex mutex;
    std::string path;
    std::string last_text;
    std::map<std::string, std::size_t> seen;  // requests per path since the text last changed

    // The answer for this request, or null when the script names no answer.
    json answer_for(const std::string& request_path, std::string& problem)
    {
        std::lock_guard lock(mutex);
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            problem = "script unreadable: " + path;
            return nullptr;
        }
        if (text.str() != last_text) {
            last_text = text.str();
            seen.clear();
        }
        json script = json::parse(last_text, nullptr, false);
        if (!script.is_object()) {
            problem = "script is not a JSON object";
            return nullptr;
        }
        auto found = script.find(request_path);
        if (found == script.end())
            return nullptr;
        std::size_t n = seen[request_path]++;
        if (found->is_array()) {
            if (found->empty())
                return nullptr;
            return (*found)[std::min(n, found->size() - 1)];
        }
        return *found;
    }
};

std::mutex g_out;

void log_request(const httplib::Request& req)
{
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[lower] = value;
    }
    json line = {{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}};
    std::lock_guard lock(g_out);
    std::fputs((line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void answer(Script& script, const httplib::Request& req, httplib::Response& res)
{
    log_request(req);
    std::string problem;
    const json a = script.answer_for(req.path, problem);
    if (!problem.empty()) {
        res.status = 500;
        res.set_content(problem, "text/plain");
        return;
    }
    if (!a.is_object()) {
        res.status = 404;
        return;
    }
    if (auto delay = a.value("delayMs", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string redirect = a.value("redirect", std::string());
    res.status = a.value("status", redirect.empty() ? 200 : 302);
    if (!redirect.empty())
        res.set_header("Location", redirect);
    const std::string body = a.value("body", std::string());
    const std::string type = a.value("contentType", std::string("application/json"));
    if (!a.contains("declaredLength")) {
        res.set_content(body, type);
        return;
    }
    const auto declared = a["declaredLength"].get<std::size_t>();
    res.set_content_provider(declared, type, [body, declared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t end = std::min({offset + length, body.size(), declared});
        if (offset >= end)
            return false;  // the announced length is longer than the body: close
        sink.write(body.data() + offset, end - offset);
        return true;
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <script.json>\n", argv[0]);
        return 2;
    }
    // Stop signals are taken by one thread that stops the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Script script;
    script.path = argv[1];
    httplib::Server server;
    auto handler = [&script](const httplib::Request& req, httplib::Response& res) { answer(script, req, res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    {
        std::lock_guard lock(g_out);
        std::printf("%d\n", port);
        std::fflush(stdout);
    }
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.stop();
    });
    server.listen_after_bind();
    // The server may also end by itself (it should not); let the stopper go.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
