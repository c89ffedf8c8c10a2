// Stand-in for the one-shot completion program. Takes exactly the command
// line the minutes engine builds (anything else: exit 1), checks that the
// model file exists (it is never read), and prints what the real program
// prints on standard output: backend lines, the prompt, the continuation of
// the prompt's final "{" and the interactive marker "\n\n> ". The answer is
// the minutes answer of the stand-in library, cut at 4 bytes per token of
// -n.
//
// SCRIBOLANT_STANDIN_FAULT: exit1 (full output, then exit code 1), silent
// (prints nothing and waits to be killed), bad-utf8 (invalid bytes in the
// output), no-json (prose instead of JSON), slow=<ms> (waits before
// answering). SCRIBOLANT_STANDIN_PID_FILE: where to write its process id.
// SCRIBOLANT_STANDIN_CALLS: a file counting the runs (this run's number is
// the count after it); SCRIBOLANT_STANDIN_FAULT_ON=1,10,11: the fault hits
// only the runs with these numbers. SCRIBOLANT_STANDIN_KEEP_PROMPTS: a
// folder that gets a copy of each prompt file ("prompt-<pid>.txt").

#include "answer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool is_number(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10;
}

int refuse(const std::string& why)
{
    std::cerr << "error: " << why << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::vector<std::string> tail = {"-b", "2048", "--temp", "0", "--top-p", "0.8",
                                           "--top-k", "20", "--min-p", "0", "--presence-penalty", "1.0",
                                           "--seed", "42", "-e", "--reverse-prompt", "<|im_end|>",
                                           "--reverse-prompt", "\n\n\n"};
    if (args.size() != 10 + tail.size())
        return refuse("unexpected argument count " + std::to_string(args.size()));
    if (args[0] != "-m" || args[2] != "-f" || args[4] != "-n" || args[6] != "--ctx-size" || args[8] != "-t")
        return refuse("unexpected argument order");
    if (!is_number(args[5]) || !is_number(args[7]) || !is_number(args[9]))
        return refuse("-n, --ctx-size and -t take decimal numbers");
    if (!std::equal(tail.begin(), tail.end(), args.begin() + 10))
        return refuse("unexpected fixed arguments");
    std::error_code error;
    if (!std::filesystem::exists(args[1], error))
        return refuse("model not found: " + args[1]);
    std::ifstream prompt_file(args[3], std::ios::binary);
    if (!prompt_file)
        return refuse("cannot read prompt file " + args[3]);
    std::stringstream prompt_stream;
    prompt_stream << prompt_file.rdbuf();
    const std::string prompt = prompt_stream.str();

    if (const char* keep = std::getenv("SCRIBOLANT_STANDIN_KEEP_PROMPTS"))
        std::ofstream(std::filesystem::path(keep) / ("prompt-" + std::to_string(::getpid()) + ".txt"),
                      std::ios::binary)
            << prompt;
    if (const char* pid_file = std::getenv("SCRIBOLANT_STANDIN_PID_FILE"))
        std::ofstream(pid_file) << ::getpid();
    std::string fault = std::getenv("SCRIBOLANT_STANDIN_FAULT") ? std::getenv("SCRIBOLANT_STANDIN_FAULT") : "";
    if (const char* counter = std::getenv("SCRIBOLANT_STANDIN_CALLS")) {
        long calls = 0;
        std::ifstream(counter) >> calls;
        std::ofstream(counter, std::ios::trunc) << ++calls;
        if (const char* only = std::getenv("SCRIBOLANT_STANDIN_FAULT_ON")) {
            bool hit = false;
            std::stringstream list(only);
            for (std::string number; std::getline(list, number, ',');)
                hit = hit || (is_number(number) && std::stol(number) == calls);
            if (!hit)
                fault.clear();
        }
    }
    if (fault == "silent")
        for (;;)
            ::pause();
    if (fault.starts_with("slow="))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(fault.c_str() + 5)));

    std::string continuation = scribolant::standin::minutes_answer(prompt).substr(1);
    if (fault == "no-json")
        continuation = "Ik kan hier geen notulen van maken.";
    const std::size_t limit = std::stoull(args[5]) * 4;
    if (continuation.size() > limit)
        continuation.resize(limit);
    if (fault == "bad-utf8")
        continuation += " caf\xe9 \xff";

    std::string out = "load_backend: loaded CPU backend from " +
                      (std::filesystem::current_path(error) / "libggml-cpu.so").string() + "\n";
    out += prompt + continuation + "\n\n> ";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::cerr << "llama_perf_context_print: stand-in\n";
    return fault == "exit1" ? 1 : 0;
}
