// Stand-in for llama-server: takes the command line the language-model
// runtime builds, loads nothing but checks that the model file exists, and
// answers /health, /v1/chat/completions, /completion, /tokenize and
// /apply-template consistently, so that every request route of the runtime
// can run end to end.
//
// "Tokens" are bytes: a text's ids are its bytes + 10, and a special
// beginning-of-text id 1 is put first when asked for. The chat template
// renders each message as "<|im_start|>role\ncontent<|im_end|>\n" and ends
// with "<|im_start|>assistant\n".
//
// With "-ngl" above 0 it maps the CUDA stand-in libraries of its working
// folder, as the real server maps its CUDA back end.
//
// Environment switches, each LLAMA_STANDIN_<NAME> for every launch, or
// LLAMA_STANDIN_GPU_<NAME> / LLAMA_STANDIN_CPU_<NAME> for GPU ("-ngl" > 0)
// or CPU launches only:
//   LOAD_MS=n          /health answers 503 for n ms (default 100), then 200
//   NO_HEALTH=1        /health answers 503 forever
//   EXIT_CODE=n        exit with code n right after start-up
//   CRASH_ON_REQUEST=n die (SIGKILL) while answering the n-th chat request;
//   CRASH_MARKER=path  ... only while this file does not exist (created then)
//   REFUSE_SCHEMA=1    a chat request with a response format gets HTTP 500
//   BAD_JSON=1         chat answers are 200 with a body that is not JSON
//   TEMPLATE_FAIL=1    /apply-template answers HTTP 500
//   STDERR_FLOOD=n     n bytes of invalid UTF-8 lines on stderr before serving
//   MAP_MODULE=path    map this shared library at start-up
//   ARGV_LOG=path      write the arguments as a JSON array to this file
//   REPLY_MS=n         wait n ms before answering a chat request
//   REPLYING_MARKER=path  create this file once a chat request is being answered
//   ANSWER_TOKENS=n    pad a minutes answer with blanks to n tokens
//   TERMIJN_BAD=1      the deadline question is answered with no JSON
//
// A minutes prompt (one with "JSON KEYS: ") gets the minutes answer of the
// stand-in library, as llama-completion's stand-in gives it; the deadline
// question (a schema asking "termijnen") gets the library's deadline answer.

#include "answer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

bool g_gpu = false;

std::string env(const std::string& name)
{
    const char* scoped = std::getenv(("LLAMA_STANDIN_" + std::string(g_gpu ? "GPU_" : "CPU_") + name).c_str());
    if (scoped)
        return scoped;
    const char* plain = std::getenv(("LLAMA_STANDIN_" + name).c_str());
    return plain ? plain : "";
}

long env_number(const std::string& name, long fallback)
{
    const std::string text = env(name);
    return text.empty() ? fallback : std::atol(text.c_str());
}

std::vector<long> tokenize(const std::string& text, bool special)
{
    std::vector<long> ids;
    if (special)
        ids.push_back(1);
    for (unsigned char c : text)
        ids.push_back(static_cast<long>(c) + 10);
    return ids;
}

std::string detokenize(const std::vector<long>& ids)
{
    std::string text;
    for (long id : ids)
        if (id >= 10 && id < 266)
            text += static_cast<char>(id - 10);
    return text;
}

std::string render(const json& messages, bool generation_prompt)
{
    std::string text;
    for (const auto& m : messages)
        text += "<|im_start|>" + m.value("role", std::string()) + "\n" + m.value("content", std::string()) +
                "<|im_end|>\n";
    if (generation_prompt)
        text += "<|im_start|>assistant\n";
    return text;
}

json timings(std::size_t prompt_n, std::size_t predicted_n)
{
    return {{"prompt_n", prompt_n}, {"prompt_ms", 2.0 * static_cast<double>(prompt_n) + 1},
            {"predicted_n", predicted_n}, {"predicted_ms", 20.0 * static_cast<double>(predicted_n) + 1}};
}

// The number of deadline entries a schema asks for, when it is one.
std::optional<std::size_t> termijn_count(const json& schema)
{
    try {
        const json& list = schema.at("properties").at("termijnen");
        return list.at("minItems").get<std::size_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string minutes_answer(const json& messages)
{
    std::size_t chars = 0;
    for (const auto& m : messages)
        chars += m.value("content", std::string()).size();
    json answer = {{"summary", "Het overleg besprak " + std::to_string(messages.size()) + " berichten met " +
                                   std::to_string(chars) + " tekens."},
                   {"decisions", {"De planning blijft staan."}},
                   {"actionItems", {{{"item", "Verslag rondsturen"}, {"owner", "Anna"}, {"deadline", "vrijdag"}}}}};
    return answer.dump();
}

void map_library(const fs::path& path)
{
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "load_backend: failed to load %s: %s\n", path.c_str(), dlerror());
        std::fflush(stderr);
        std::_Exit(2);
    }
}

} // namespace

int main(int argc, char** argv)
{
    static const std::set<std::string> valued = {"-m", "--port", "--host", "--ctx-size", "-np", "-t", "--fit",
                                                 "-ngl", "--cache-type-k", "--cache-type-v", "-fa", "--cache-ram",
                                                 "-b", "--temp", "--seed", "--reasoning-budget"};
    static const std::set<std::string> bare = {"--log-disable", "--no-warmup"};
    std::map<std::string, std::string> args;
    std::vector<std::string> all;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        all.push_back(flag);
        if (bare.count(flag))
            continue;
        if (!valued.count(flag) || i + 1 >= argc) {
            std::fprintf(stderr, "error: invalid argument: %s\n", flag.c_str());
            return 1;
        }
        args[flag] = argv[++i];
        all.push_back(args[flag]);
    }
    g_gpu = std::atol(args["-ngl"].c_str()) > 0;
    if (const std::string log = env("ARGV_LOG"); !log.empty())
        std::ofstream(log) << json(all).dump();

    std::error_code error;
    if (args["-m"].empty() || !fs::is_regular_file(args["-m"], error)) {
        std::fprintf(stderr, "llama_model_load: error loading model: file not found: %s\n", args["-m"].c_str());
        return 1;
    }
    if (const std::string code = env("EXIT_CODE"); !code.empty())
        return std::atoi(code.c_str());
    if (g_gpu) {
        for (const char* name : {"libggml-cuda.so", "libcudart.so.12", "libcublas.so.12", "libcublasLt.so.12"})
            map_library(fs::current_path() / name);
        std::fprintf(stderr, "ggml_cuda_init: found 1 CUDA devices\n");
    }
    if (const std::string module = env("MAP_MODULE"); !module.empty())
        map_library(module);
    if (const long flood = env_number("STDERR_FLOOD", 0); flood > 0) {
        std::string line = "llama_model_loader: \xff\xfe bad bytes \xc3\x28 ";
        line.resize(200, 'x');
        line += "\n";
        for (long written = 0; written < flood; written += static_cast<long>(line.size()))
            std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    const std::size_t ctx = static_cast<std::size_t>(std::atol(args["--ctx-size"].c_str()));
    const auto started = std::chrono::steady_clock::now();
    const long load_ms = env_number("LOAD_MS", 100);
    const bool no_health = env("NO_HEALTH") == "1";
    const long crash_on = env_number("CRASH_ON_REQUEST", 0);
    const std::string crash_marker = env("CRASH_MARKER");
    const bool refuse_schema = env("REFUSE_SCHEMA") == "1";
    const bool bad_json = env("BAD_JSON") == "1";
    const bool template_fail = env("TEMPLATE_FAIL") == "1";
    const long reply_ms = env_number("REPLY_MS", 0);
    const std::string replying_marker = env("REPLYING_MARKER");
    const long answer_tokens = env_number("ANSWER_TOKENS", 0);
    const bool termijn_bad = env("TERMIJN_BAD") == "1";
    const auto termijn_answer = [&](const std::string& conversation, std::size_t n) {
        return termijn_bad ? std::string("geen termijnen") : scribolant::standin::termijn_answer(conversation, n);
    };
    std::atomic<long> chat_requests{0};

    httplib::Server server;
    // Like a plain listener: a port that another process holds is refused
    // (no SO_REUSEPORT sharing).
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        const bool loaded = std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(load_ms);
        if (no_health || !loaded) {
            res.status = 503;
            res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                            "application/json");
            return;
        }
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("content")) {
            res.status = 400;
            return;
        }
        const bool special = body.value("add_special", false);
        res.set_content(json{{"tokens", tokenize(body["content"].get<std::string>(), special)}}.dump(),
                        "application/json");
    });
    server.Post("/apply-template", [&](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("messages") || template_fail) {
            res.status = template_fail ? 500 : 400;
            return;
        }
        res.set_content(json{{"prompt", render(body["messages"], true)}}.dump(), "application/json");
    });
    server.Post("/completion", [&](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_array()) {
            res.status = 400;
            return;
        }
        const std::size_t prompt_n = body["prompt"].size();
        const std::string content = termijn_answer(detokenize(body["prompt"].get<std::vector<long>>()),
                                                   termijn_count(body.value("json_schema", json())).value_or(1));
        const std::size_t predicted = tokenize(content, false).size();
        const std::size_t limit = body.value("n_predict", predicted);
        const bool cut = predicted > limit;
        res.set_content(json{{"content", cut ? content.substr(0, limit) : content},
                             {"tokens_evaluated", prompt_n},
                             {"stop_type", cut ? "limit" : "eos"},
                             {"stopped_limit", cut},
                             {"timings", timings(prompt_n, cut ? limit : predicted)}}
                            .dump(),
                        "application/json");
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        const long number = ++chat_requests;
        if (crash_on > 0 && number == crash_on) {
            std::error_code ec;
            if (crash_marker.empty() || !fs::exists(crash_marker, ec)) {
                if (!crash_marker.empty())
                    std::ofstream(crash_marker) << "crashed";
                std::raise(SIGKILL);
            }
        }
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("messages")) {
            res.status = 400;
            res.set_content(R"({"error":{"code":400,"message":"bad request","type":"invalid_request_error"}})",
                            "application/json");
            return;
        }
        const json* schema = nullptr;
        if (body.contains("response_format"))
            schema = &body["response_format"]["json_schema"]["schema"];
        if (schema && refuse_schema) {
            res.status = 500;
            res.set_content(R"({"error":{"code":500,"message":"failed to parse grammar","type":"server_error"}})",
                            "application/json");
            return;
        }
        if (bad_json) {
            res.set_content("this is not json {", "application/json");
            return;
        }
        const std::string prompt = render(body["messages"], true);
        const std::size_t prompt_tokens = tokenize(prompt, true).size();
        if (prompt_tokens > ctx) {
            res.status = 400;
            res.set_content(json{{"error",
                                  {{"code", 400},
                                   {"message", "the request exceeds the available context size"},
                                   {"type", "exceed_context_size_error"},
                                   {"n_prompt_tokens", prompt_tokens},
                                   {"n_ctx", ctx}}}}
                                .dump(),
                            "application/json");
            return;
        }
        std::string content;
        if (schema && termijn_count(*schema))
            content = termijn_answer(render(body["messages"], false), *termijn_count(*schema));
        else if (const std::string rendered = render(body["messages"], false);
                 rendered.find("JSON KEYS: ") != std::string::npos)
            content = scribolant::standin::minutes_answer(rendered);
        else
            content = minutes_answer(body["messages"]);
        if (answer_tokens > 0 && content.size() < static_cast<std::size_t>(answer_tokens))
            content.append(static_cast<std::size_t>(answer_tokens) - content.size(), ' ');
        if (!replying_marker.empty())
            std::ofstream(replying_marker) << number;
        if (reply_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply_ms));
        std::vector<long> ids = tokenize(content, false);
        std::size_t budget = body.value("max_tokens", ids.size());
        budget = std::min(budget, ctx > prompt_tokens ? ctx - prompt_tokens : 0);
        std::string finish = "stop";
        if (ids.size() > budget) {
            ids.resize(budget);
            content = detokenize(ids);
            finish = "length";
        }
        json answer = {{"choices", {{{"index", 0},
                                     {"finish_reason", finish},
                                     {"message", {{"role", "assistant"}, {"content", content}}}}}},
                       {"created", 1700000000},
                       {"model", "stand-in"},
                       {"usage",
                        {{"prompt_tokens", prompt_tokens},
                         {"completion_tokens", ids.size()},
                         {"total_tokens", prompt_tokens + ids.size()}}},
                       {"timings", timings(prompt_tokens, ids.size())}};
        if (body.value("logprobs", false)) {
            json list = json::array();
            for (long id : ids)
                list.push_back({{"id", id}, {"token", detokenize({id})}, {"logprob", 0.0}});
            answer["choices"][0]["logprobs"] = {{"content", list}};
        }
        res.set_content(answer.dump(), "application/json");
    });

    const std::string host = args["--host"].empty() ? "127.0.0.1" : args["--host"];
    const int port = std::atoi(args["--port"].c_str());
    if (!server.bind_to_port(host.c_str(), port)) {
        std::fprintf(stderr, "couldn't bind HTTP server socket, hostname: %s, port: %d\n", host.c_str(), port);
        return 1;
    }
    std::fprintf(stderr, "main: server is listening on http://%s:%d - starting the main loop\n", host.c_str(), port);
    std::fflush(stderr);
    server.listen_after_bind();
    return 0;
}
