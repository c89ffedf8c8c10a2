#pragma once
// The whole raw body of a call in the shell's test fixtures: the held bytes,
// or everything a streamed body still brings.

#include "app/router.h"

#include <string>

namespace scribolant::test {

inline std::string raw_body_of(const app::Call& call)
{
    if (!call.body_stream)
        return std::get<std::string>(call.payload);
    std::string body;
    char piece[64 * 1024];
    for (;;) {
        auto n = call.body_stream->read(piece, sizeof piece);
        if (!n || *n == 0)
            return body;
        body.append(piece, *n);
    }
}

} // namespace scribolant::test
