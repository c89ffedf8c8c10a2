// One model-sized download (1 GiB) from a local HTTPS server: the download
// core (transfer, partial file, SHA-256 verification, rename) against
// `curl -s -o` fetching the same bytes from the same server in the same run.
// Prints both times and their ratio. Not run by CI.

#include "model_download/https_server.h"
#include "model_download/model_download.h"

#include "common/crypto.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace scribolant::model_download;
using scribolant::testing::HttpsAnswer;
using scribolant::testing::HttpsRequest;
using scribolant::testing::HttpsServer;

namespace {

// The fill loop in main copies 8 bytes at a time, so this must stay a multiple of 8 or its last
// copy would run past the block.
constexpr std::size_t block_size = 1 << 20;
constexpr std::size_t blocks = 1024;  // 1 GiB

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    std::string block(block_size, '\0');
    // The fixed seed gives the same bytes, and so the same digest, on each run.
    std::mt19937_64 gen(20261217);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t word = gen();
        std::memcpy(block.data() + i, &word, 8);
    }
    // Hashing the one block 1024 times gives the digest of the full 1,073,741,824-byte body while
    // only 1 MiB of it is held here. The count must match the one given to the server's answer, or
    // the digest would describe other bytes.
    scribolant::crypto::Sha256 hasher;
    for (std::size_t i = 0; i < blocks; ++i)
        hasher.update(block);
    const std::string digest = scribolant::crypto::to_hex(hasher.finish());
    const std::uint64_t size = static_cast<std::uint64_t>(block_size) * blocks;

    // The handler captures block and size by reference, so both are declared before the server and
    // outlive it.
    HttpsServer server([&](const HttpsRequest&, std::size_t) {
        return HttpsAnswer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size), block, blocks};
    });
    const fs::path dir = fs::temp_directory_path() / ("scribolant-download-bench-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);

    DownloadEnv env;
    // The error_code overload hands a failed rename back as a value instead of throwing.
    env.rename = [](const fs::path& from, const fs::path& to) {
        std::error_code error;
        fs::rename(from, to, error);
        return error;
    };
    env.validate_url = [](std::string_view) { return true; };
    // curl gets the same certificate file through --cacert below.
    env.ca_file = server.ca_file();
    const scribolant::model_manifest::ResolvedModel entry{"bench", server.url("/model.bin"), "model.bin", digest, size};

    auto start = std::chrono::steady_clock::now();
    auto outcome = download_model_file(entry, dir / "core", env, [](const DownloadProgressEvent&) {});
    const double core = seconds_since(start);
    if (!outcome) {
        std::fprintf(stderr, "core download failed: %s\n", std::string(json_text(outcome.error().category)).c_str());
        fs::remove_all(dir);
        return 1;
    }

    const std::string command = "curl -s --cacert '" + server.ca_file() + "' -o '" + (dir / "curl.bin").string() +
                                "' '" + server.url("/model.bin") + "'";
    // The time includes starting the shell and curl, since std::system returns only once the
    // command has ended.
    start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double reference = seconds_since(start);
    // Removal comes before the status check, so a failed curl leaves no folder behind either.
    fs::remove_all(dir);
    if (status != 0) {
        std::fprintf(stderr, "curl failed (%d)\n", status);
        return 1;
    }
    // Above 1 the core is slower: 3.00 s against 2.00 s prints 1.50.
    std::printf("1 GiB: core %.2f s (transfer + verification), curl -s -o %.2f s (transfer only), ratio %.2f\n", core,
                reference, core / reference);
    return 0;
}
