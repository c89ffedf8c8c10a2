#pragma once
// What a summarization run reports on every exit, however it ends.

#include <cstdint>

namespace scribolant::summarization {

// Prints and logs how many owner names the capital-letter filter rejected
// since `start` (a reading of rejected_owner_names()); nothing when none.
// The count is process-wide, so names rejected elsewhere in that time count.
void owner_filter_report_guard(std::uint64_t start);

// Takes the reading when made and reports once when it goes: on a return,
// an error, a cancellation or an unwinding alike.
class OwnerNameReport {
public:
    OwnerNameReport();
    ~OwnerNameReport();
    OwnerNameReport(const OwnerNameReport&) = delete;
    OwnerNameReport& operator=(const OwnerNameReport&) = delete;

private:
    std::uint64_t m_start;
};

} // namespace scribolant::summarization
