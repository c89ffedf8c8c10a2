// Developer harness for the minutes prompts and the context estimate.
//
//   minutes_tool prompt [--chatml] [--recording-date D] [--terms a,b] T.json
//       the single-call prompt: the three messages as JSON, or ChatML
//   minutes_tool estimate --model ID [--ctx N] T.json
//       the chunking lines, then one line {"mode","needed","chunks"}
//
// T.json is a JSON array of transcript segments (id, start, end, text,
// speaker). Errors go to standard error with exit code 2.

#include "common/json/json.h"
#include "summarization/qwen3/budgets.h"
#include "summarization/qwen3/prompts.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace scribolant;
using namespace scribolant::summarization;

int usage(const std::string& why)
{
    std::cerr << "minutes_tool: " << why << "\n"
              << "usage: minutes_tool prompt [--chatml] [--recording-date D] [--terms a,b] T.json\n"
              << "       minutes_tool estimate --model ID [--ctx N] T.json\n";
    return 2;
}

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
    return std::move(*segments);
}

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
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--chatml" && command == "prompt") {
            chatml_form = true;
        } else if (arg == "--recording-date" && command == "prompt" && has_value) {
            options.recording_date = args[++i];
        } else if (arg == "--terms" && command == "prompt" && has_value) {
            options.terms = split_terms(args[++i]);
        } else if (arg == "--model" && command == "estimate" && has_value) {
            model = args[++i];
        } else if (arg == "--ctx" && command == "estimate" && has_value) {
            const std::string& value = args[++i];
            if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoull(value) > 0xFFFFFFFFull)
                return usage("--ctx takes a number from 0 to 4294967295");
            ctx = static_cast<std::uint32_t>(std::stoull(value));
        } else if (!arg.starts_with("--") && transcript_path.empty()) {
            transcript_path = arg;
        } else {
            return usage("unexpected argument " + arg);
        }
    }
    if (command != "prompt" && command != "estimate")
        return usage("unknown command " + command);
    if (transcript_path.empty())
        return usage("no transcript file");
    std::string error;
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
    if (model.empty())
        return usage("estimate needs --model");
    const auto estimate = estimate_summary_context(model, ctx, *segments, options,
                                                   model_manifest::load_builtin_manifest().placement);
    if (!estimate) {
        std::cerr << "minutes_tool: no estimate for model " << model << "\n";
        return 1;
    }
    std::fflush(stdout);
    json::Value line = {{"mode", estimate->mode}, {"needed", estimate->needed}, {"chunks", estimate->chunks}};
    std::cout << json::write(line, json::Style::Compact) << "\n";
    return 0;
}
