#pragma once
// Gathers small writes into blocks of a fixed size before they reach a sink
// (a file, or a fake in tests). A write larger than the buffer goes to the
// sink directly after what is buffered. Not thread-safe.
//
//   BufferedWriter out([&](std::string_view b) { return file.write_all(b); }, 8192);
//   TRY(out.write(bytes));
//   TRY(out.flush());   // nothing reaches the sink unflushed on its own

#include "common/result.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace scribolant {

class BufferedWriter {
public:
    using Sink = std::function<Status<std::error_code>(std::string_view)>;

    BufferedWriter(Sink sink, std::size_t capacity) : m_sink(std::move(sink)), m_capacity(capacity)
    {
        m_buffer.reserve(capacity);
    }

    Status<std::error_code> write(std::string_view bytes)
    {
        if (m_buffer.size() + bytes.size() > m_capacity)
            TRY(flush());
        if (bytes.size() >= m_capacity)
            return m_sink(bytes);
        m_buffer.append(bytes);
        return Ok{};
    }

    // Hands everything buffered to the sink. After a failure the buffer is
    // empty: what it held is lost, as with a failed write.
    Status<std::error_code> flush()
    {
        if (m_buffer.empty())
            return Ok{};
        std::string pending;
        pending.swap(m_buffer);
        m_buffer.reserve(m_capacity);
        return m_sink(pending);
    }

    std::size_t buffered() const { return m_buffer.size(); }

private:
    Sink m_sink;
    std::size_t m_capacity;
    std::string m_buffer;
};

} // namespace scribolant
