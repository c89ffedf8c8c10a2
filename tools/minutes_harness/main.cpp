// Developer harness for the minutes prompts and the context estimate.
//
//   minutes_tool prompt [--chatml] [--recording-date D] [--terms a,b] T.json
//       the single-call prompt: the three messages as JSON, or ChatML
//   minutes_tool estimate --model ID [--ctx N] T.json
//       the chunking lines, then one line {"mode","needed","chunks"}
//   minutes_tool summarize --model ID --model-file F [--server] [--ctx N]
//                          [--session S] T.json
//       one summarization run on this build's stand-ins (the one-shot
//       program, or with --server the server through a handle):
//       "progress <done>/<total>" per progress call, with --server the
//       handle's notes, and last the minutes as written. A failed run
//       prints its display text on standard error and exits with 1. --ctx
//       bounds the context (0, the default: the model's own); the report
//       goes to the log folder of session S ("minutes-tool").
//
// T.json is a JSON array of transcript segments (id, start, end, text,
// speaker). Errors of the command line go to standard error with exit
// code 2.

#include "common/json/json.h"
#include "engines_layout/engines_layout.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/budgets.h"
#include "summarization/qwen3/prompts.h"
#include "summarization/qwen3/run.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace scribolant;
using namespace scribolant::summarization;

// Parses the whole command line first, then loads the transcript, and only after that branches
// into printing a prompt, printing an estimate or running a summarization. The helpers report
// failure through an empty optional and an error string, which their caller prints. usage prints
// the reason and hands back 2, so main can end with "return usage(...)", while failures inside a
// run or an estimate end with 1. Results go to standard output, and C stdio is flushed before the
// final JSON so that it stays last.
int usage(const std::string& why)
{
    std::cerr << "minutes_tool: " << why << "\n"
              << "usage: minutes_tool prompt [--chatml] [--recording-date D] [--terms a,b] T.json\n"
              << "       minutes_tool estimate --model ID [--ctx N] T.json\n"
              << "       minutes_tool summarize --model ID --model-file F [--server] [--ctx N] [--session S] T.json\n";
    return 2;
}

// The stand-ins of this build (<build>/standins/engines), as an engines
// layout; <build>/bin/engines may hold the real programs.
std::optional<engines_layout::ResolvedEngines> build_engines(std::string& error)
{
    std::error_code ec;
    // The layout is found from the running program's own path, not the working directory:
    // <build>/bin/minutes_tool loses two components and leaves <build>.
    const std::filesystem::path build = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    const std::filesystem::path engines = build / "standins" / "engines";
    auto declaration = engines_layout::parse_engine_layout(engines_layout::builtin_engines_declaration());
    // The ec from read_symlink is tested first, because the exists call at the end of this
    // condition writes to the same variable. Only llama-completion is looked for; the server
    // program's path is filled in below without a check.
    if (ec || !declaration || !std::filesystem::exists(engines / "llama-completion", ec)) {
        error = "no stand-ins in " + engines.string();
        return std::nullopt;
    }
    engines_layout::ResolvedEngines resolved;
    // bin_root is the folder above "engines", while the program paths below are given in full.
    resolved.bin_root = build / "standins";
    resolved.declaration = std::move(*declaration);
    resolved.llama_exe_dir = engines;
    resolved.llama_cuda_dir = engines / "cuda";
    resolved.llama_server_exe = engines / "llama-server";
    resolved.llama_completion_exe = engines / "llama-completion";
    return resolved;
}

// Builds the configuration, an optional server handle and the engine, in that order, since the
// engine takes the other two. Returns 0 once the minutes are printed, or 1 after writing the
// reason to standard error.
int summarize(const std::string& model, const std::string& model_file, bool server, std::uint32_t ctx,
              const std::string& session, std::vector<TranscriptSegment> segments)
{
    std::string error;
    const auto engines = build_engines(error);
    if (!engines) {
        std::cerr << "minutes_tool: " << error << "\n";
        return 1;
    }
    SummarizationConfig config;
    config.engine_type = model;
    config.model_paths = {model_file};
    config.max_context_length = ctx;
    // Stays empty without --server, and the later handle check relies on that.
    SharedHandle handle;
    if (server) {
        // A model id that names no variant falls back to Instruct4B, but only for the catalogue
        // lookup and the placement. config.engine_type keeps the id as typed, so qwen3_engine_new
        // still judges the original.
        const std::string id(qwen3_catalogue_id(qwen3_variant_from_model_id(model).value_or(Qwen3Variant::Instruct4B)));
        const auto* entry = model_manifest::manifest_get_model(id);
        // This is a copy of the default runtime, so replacing resolve_layout below changes this
        // run's handle and leaves the shared default as it was.
        auto runtime = std::make_shared<LlamaRuntime>(*default_llama_runtime());
        // The layout is captured by value, so the callback does not depend on this function's
        // local variable.
        runtime->resolve_layout = [resolved = *engines] {
            return Result<engines_layout::ResolvedEngines, engines_layout::EnginesLayoutError>(resolved);
        };
        PlacementInput in;
        in.gpu = GpuAvailability::gate("no_gpu");
        in.memory = *model_manifest::require_inference(*entry).memory;
        in.constants = model_manifest::load_builtin_manifest().placement;
        in.model_id = id;
        // 16000 MiB is used when the runtime cannot tell how much memory is available.
        in.ram_available_mib = runtime->available_ram_mib().value_or(16000);
        // A given --ctx can lower the context but not raise it above the model's default: with a
        // default of 32768, 8192 stays 8192 and 100000 becomes 32768. Zero takes the default
        // itself.
        in.ctx = ctx ? std::min(ctx, model_manifest::require_inference(*entry).default_ctx_size)
                     : model_manifest::require_inference(*entry).default_ctx_size;
        in.threads = 2;
        handle = llama_server_handle_new(model_file, placement_cpu_route(in, "gate_no_gpu", 0), false, std::nullopt,
                                         std::nullopt, runtime);
    }
    EngineEnvironment environment{[completion = engines->llama_completion_exe] {
        return Result<std::filesystem::path, SummarizationError>(completion);
    }};
    auto engine = qwen3_engine_new(config, handle, environment);
    if (!engine) {
        std::cerr << engine.error().display() << "\n";
        return 1;
    }
    SummarizeRequest request;
    request.session_id = session;
    request.segments = std::move(segments);
    // The counts are cast because %llu needs unsigned long long, which std::uint64_t need not be.
    // Flushing per call lets a reader on a pipe see progress while the run goes on.
    auto minutes = qwen3_summarize(*engine, request, {}, [](std::uint64_t done, std::uint64_t total) {
        std::printf("progress %llu/%llu\n", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(total));
        std::fflush(stdout);
    });
    // This comes before the result is checked, so a failed run also prints its notes and stops its
    // server.
    if (handle) {
        for (const std::string& note : llama_notes(*handle))
            std::printf("%s\n", note.c_str());
        llama_server_stop(*handle);
    }
    // Progress lines and notes leave the buffer before the error text or the minutes are written
    // through the C++ streams.
    std::fflush(stdout);
    if (!minutes) {
        std::cerr << minutes.error().display() << "\n";
        return 1;
    }
    std::cout << write_meeting_summary(*minutes) << "\n";
    return 0;
}

// Returns nothing and sets error when the file cannot be opened, is not valid JSON or does not
// hold segments. The last two messages begin with the path, so the user can tell which file is
// meant.
std::optional<std::vector<TranscriptSegment>> read_transcript(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto node = json::parse(text.str());
    if (!node) {
        error = path + ": " + node.error().text();
        return std::nullopt;
    }
    auto segments = read_summary_segments(*node);
    if (!segments) {
        error = path + ": " + segments.error().text();
        return std::nullopt;
    }
    // The dereferenced result is an lvalue, so without std::move the whole segment list would be
    // copied.
    return std::move(*segments);
}

// Empty items are dropped but spaces are kept: "a,,b" gives "a" and "b", while "a, b" gives "a"
// and " b".
std::vector<std::string> split_terms(const std::string& list)
{
    std::vector<std::string> terms;
    std::stringstream in(list);
    for (std::string term; std::getline(in, term, ',');)
        if (!term.empty())
            terms.push_back(term);
    return terms;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage("no command");
    const std::string& command = args[0];
    bool chatml_form = false;
    PromptOptions options;
    std::string model;
    std::uint32_t ctx = 0;
    std::string transcript_path;
    std::string model_file;
    std::string session = "minutes-tool";
    bool server = false;
    // Each option is matched together with the commands that accept it. One given to the wrong
    // command, or lacking its value at the end of the line, drops through to "unexpected
    // argument"; "prompt --ctx 5 T.json" ends that way.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--chatml" && command == "prompt") {
            chatml_form = true;
        } else if (arg == "--recording-date" && command == "prompt" && has_value) {
            options.recording_date = args[++i];
        } else if (arg == "--terms" && command == "prompt" && has_value) {
            options.terms = split_terms(args[++i]);
        } else if (arg == "--model" && command != "prompt" && has_value) {
            model = args[++i];
        } else if (arg == "--model-file" && command == "summarize" && has_value) {
            model_file = args[++i];
        } else if (arg == "--session" && command == "summarize" && has_value) {
            session = args[++i];
        } else if (arg == "--server" && command == "summarize") {
            server = true;
        } else if (arg == "--ctx" && command != "prompt" && has_value) {
            const std::string& value = args[++i];
            // The length test comes before std::stoull, so the conversion cannot overflow. Ten
            // digits are enough for 4294967295, and a larger ten-digit number such as 9999999999
            // is refused by the comparison.
            if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoull(value) > 0xFFFFFFFFull)
                return usage("--ctx takes a number from 0 to 4294967295");
            ctx = static_cast<std::uint32_t>(std::stoull(value));
        } else if (!arg.starts_with("--") && transcript_path.empty()) {
            // Only the first bare argument is the transcript; a second one is reported as
            // unexpected.
            transcript_path = arg;
        } else {
            return usage("unexpected argument " + arg);
        }
    }
    if (command != "prompt" && command != "estimate" && command != "summarize")
        return usage("unknown command " + command);
    if (transcript_path.empty())
        return usage("no transcript file");
    std::string error;
    // An unreadable transcript goes through usage too, so it exits with 2 like a wrong option.
    const auto segments = read_transcript(transcript_path, error);
    if (!segments)
        return usage(error);

    if (command == "prompt") {
        if (chatml_form) {
            std::cout << chatml_single_prompt(*segments, options) << "\n";
            return 0;
        }
        json::Value messages = json::Value::array();
        for (const ChatMessage& message : build_single_messages(*segments, options))
            messages.push_back({{"role", message.role}, {"content", message.content}});
        std::cout << json::write(messages, json::Style::Pretty) << "\n";
        return 0;
    }
    if (command == "summarize") {
        if (model.empty() || model_file.empty())
            return usage("summarize needs --model and --model-file");
        return summarize(model, model_file, server, ctx, session, std::move(*segments));
    }
    if (model.empty())
        return usage("estimate needs --model");
    // options still holds its defaults here, because the flags that fill it are accepted for
    // "prompt" alone.
    const auto estimate = estimate_summary_context(model, ctx, *segments, options,
                                                   model_manifest::load_builtin_manifest().placement);
    if (!estimate) {
        std::cerr << "minutes_tool: no estimate for model " << model << "\n";
        return 1;
    }
    // Text still waiting in the C stream's buffer goes out first, so the JSON object is the last
    // line.
    std::fflush(stdout);
    json::Value line = {{"mode", estimate->mode}, {"needed", estimate->needed}, {"chunks", estimate->chunks}};
    std::cout << json::write(line, json::Style::Compact) << "\n";
    return 0;
}
