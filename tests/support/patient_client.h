// An HTTP client of a served core whose own limits a starved machine never
// reaches while the core works. The library's defaults give up on a write
// that waits 5 s for the other side to read, which a busy machine passes
// while a large body goes in; a test then fails with nothing wrong.
#pragma once

#include <chrono>

#include <httplib.h>

namespace scribolant::testing {

// Connecting may take a minute; sending the request and waiting for its
// answer may each take `limit`.
inline httplib::Client patient_client(int port, std::chrono::seconds limit)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(60));
    client.set_write_timeout(limit);
    client.set_read_timeout(limit);
    return client;
}

} // namespace scribolant::testing
