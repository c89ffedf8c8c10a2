// Saves N word lists one after another into the store of this HOME; prints
// the first failure and exits 1.
#include "summarization/word_lists/word_lists.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int count = std::atoi(argv[1]);
    const std::string prefix = argv[2];
    const auto now = [] { return std::chrono::system_clock::now(); };
    for (int i = 0; i < count; ++i) {
        auto saved = scribolant::summarization::save_word_list(prefix + std::to_string(i), {"term"}, std::nullopt, now);
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
    }
    return 0;
}
