// Saves the configuration over and over, alternating two settings, until it
// is killed; the kill test checks that no interruption leaves config.json
// unreadable. The settings are made large (tens of MiB) so that most of the
// loop's time is spent writing, and a kill usually lands inside a write.
#include "config/config.h"

#include <cstdio>

int main()
{
    using scribolant::summarization::SummarizationConfig;
    SummarizationConfig a;
    a.engine_type = "qwen3-8b";
    a.model_paths = {std::string(16u << 20, 'a')};
    SummarizationConfig b;
    b.engine_type = "qwen3-4b";
    b.model_paths = {std::string(24u << 20, 'b')};
    for (unsigned long i = 0;; ++i) {
        auto saved = scribolant::config::save_summarization_settings(i % 2 ? b : a);
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
        if (i == 0)
            std::printf("saving\n"), std::fflush(stdout);
    }
}
