#include "common/child_stop.h"

namespace scribolant {

ChildStopSource::ChildStopSource(const std::stop_token& parent)
    : m_chain(std::make_unique<std::stop_callback<Forward>>(parent, Forward{m_source}))
{
}

} // namespace scribolant
