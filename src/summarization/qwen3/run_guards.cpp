/*
 * Measures rejected owner names over a scope by reading a running counter at construction and
 * again at destruction.
 */
#include "summarization/qwen3/run_guards.h"

#include "logger/logger.h"
#include "summarization/types/normalize.h"

#include <string>

namespace scribolant::summarization {

void owner_filter_report_guard(std::uint64_t start)
{
    const std::uint64_t now = rejected_owner_names();
    // Leaving here also keeps the unsigned subtraction below from wrapping; readings 5 and 8
    // report 3.
    if (now <= start)
        return;
    logger::print_and_log("[Qwen3] Eigenaarnamen afgekeurd door het hoofdletterfilter: " + std::to_string(now - start));
}

OwnerNameReport::OwnerNameReport() : m_start(rejected_owner_names()) {}

OwnerNameReport::~OwnerNameReport() { owner_filter_report_guard(m_start); }

} // namespace scribolant::summarization
