// Fuzz target: what a capped JSON body may cost once parsed.
//
// The router reads a call's arguments with a value budget so that a body's
// parsed form stays bounded whatever its shape. Two promises are checked on
// every input:
// - a document read under the budget never holds more than the budget in
//   values (a node each, a member's key and a packed list's overhead
//   counted as json.h says);
// - a document that fits the budget is never refused for it.
// Built with libFuzzer when SCRIBOLANT_FUZZ is on (clang); otherwise the
// replay driver runs the committed corpus in CTest.

#include "common/json/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using scribolant::json::Node;

constexpr std::size_t kBudget = 64;

std::size_t cost(const Node& node)
{
    if (node.is_packed_bytes())
        return scribolant::json::packed_list_values;
    std::size_t total = 1;
    if (node.is_object())
        total += node.size();  // the keys
    for (const Node& item : node.items())
        total += cost(item);
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    scribolant::json::ParseOptions capped;
    capped.packed_byte_keys = {"data", "wavData"};
    capped.max_values = kBudget;
    auto bounded = scribolant::json::parse(text, capped);
    if (bounded && cost(*bounded) > kBudget)
        std::abort();  // more than the budget was kept

    scribolant::json::ParseOptions unbounded = capped;
    unbounded.max_values = SIZE_MAX;
    auto whole = scribolant::json::parse(text, unbounded);
    if (whole && cost(*whole) <= kBudget && !bounded)
        std::abort();  // refused although it fits
    if (!whole && bounded)
        std::abort();  // the budget made a bad text good
    return 0;
}
