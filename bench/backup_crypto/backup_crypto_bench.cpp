// The backup file's encryption and decryption of 1 GiB, beside `age -r`
// (X25519 recipient, ChaCha20-Poly1305 in 64 KiB chunks; Debian's age) on
// the same file in the same run, and one Argon2id key derivation beside the
// `argon2` command with the same parameters (m = 64 MiB, t = 3, p = 1).
//
// Ours includes one key derivation in each direction; age's recipient mode
// has none. Files live in a fresh folder under the system temporary folder
// and are removed at the end, also when a step fails. Not run by CI.

#include "backup_crypto/backup_crypto.h"
#include "bench/support/run_command.h"
#include "bench/support/timing.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bc = scribolant::backup_crypto;
using scribolant::bench::median;
using scribolant::bench::millis;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kSize = 1ull << 30;  // 1 GiB
constexpr int kDerivations = 5;
const std::string kPassword = "Bench wachtwoord 1!";
const std::string kSalt = "scribolant-salt!";  // 16 bytes, as in a backup header

struct RemoveOnExit {
    fs::path dir;
    ~RemoveOnExit()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

bool make_plaintext(const fs::path& path)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(20261217);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < kSize && out; written += block.size() * 8) {
        for (auto& word : block)
            word = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return static_cast<bool>(out.flush());
}

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bc::ByteReader reader_of(int fd)
{
    return [fd](char* buffer, std::size_t size) -> scribolant::Result<std::size_t, std::error_code> {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0)
            return scribolant::Err(std::error_code(errno, std::generic_category()));
        return static_cast<std::size_t>(n);
    };
}

scribolant::BufferedWriter::Sink sink_of(int fd)
{
    return [fd](std::string_view bytes) -> scribolant::Status<std::error_code> {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0)
                return scribolant::Err(std::error_code(errno, std::generic_category()));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return scribolant::Ok{};
    };
}

// Seconds of one run of our side; none when it failed.
std::optional<double> ours(const fs::path& from, const fs::path& to, bool encrypt)
{
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (in.fd < 0 || out.fd < 0)
        return std::nullopt;
    const auto start = Clock::now();
    if (encrypt) {
        // Whole chunks go to the sink, as when a backup is saved.
        auto written = bc::encrypt_backup_stream(reader_of(in.fd), sink_of(out.fd), kPassword);
        if (!written) {
            std::fprintf(stderr, "encrypt: %s\n", written.error().display().c_str());
            return std::nullopt;
        }
    } else {
        scribolant::BufferedWriter buffered(sink_of(out.fd), 8192);
        auto read = bc::decrypt_backup_stream(reader_of(in.fd), buffered, kPassword);
        if (!read) {
            std::fprintf(stderr, "decrypt: %s\n", read.error().display().c_str());
            return std::nullopt;
        }
    }
    return millis(Clock::now() - start) / 1000.0;
}

// Seconds of one shell command with its standard output; none when it failed.
std::optional<std::pair<double, std::string>> tool(const std::string& command)
{
    auto run = scribolant::bench::run_command(command);
    if (!run)
        return std::nullopt;
    return std::make_pair(run->seconds, run->out);
}

std::string hex(const std::uint8_t* bytes, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool same_file(const fs::path& a, const fs::path& b)
{
    auto digest = [](const fs::path& p) {
        auto r = tool("sha256sum '" + p.string() + "'");
        return r ? r->second.substr(0, 64) : std::string("?");
    };
    return digest(a) == digest(b) && digest(a) != "?";
}

void ratio_line(const char* what, std::optional<double> mine, std::optional<double> reference, const char* name)
{
    if (!mine || !reference) {
        std::printf("%-28s unavailable\n", what);
        return;
    }
    const double gib = static_cast<double>(kSize) / (1ull << 30);
    std::printf("%-28s ours %7.3f s (%5.2f GiB/s)  %s %7.3f s (%5.2f GiB/s)  ours/%s %.2f\n", what, *mine, gib / *mine,
                name, *reference, gib / *reference, name, *mine / *reference);
}

} // namespace

int main()
{
    std::random_device seed;
    RemoveOnExit guard{fs::temp_directory_path() / ("scribolant-backup-bench-" + std::to_string(seed()))};
    fs::create_directories(guard.dir);
    const fs::path plain = guard.dir / "archive.zip";
    if (!make_plaintext(plain)) {
        std::fprintf(stderr, "cannot write the 1 GiB test file\n");
        return 1;
    }
    const std::string q = "'" + guard.dir.string() + "/";

    // Key derivation: the median of a few single derivations each.
    std::vector<double> derive_ours, derive_cli;
    std::string key_ours, key_cli;
    for (int i = 0; i < kDerivations; ++i) {
        const auto start = Clock::now();
        auto key = bc::derive_backup_key(kPassword, kSalt);
        derive_ours.push_back(millis(Clock::now() - start));
        if (!key) {
            std::fprintf(stderr, "derivation failed\n");
            return 1;
        }
        key_ours = hex(key->data(), bc::BackupKey::size());
        auto cli = tool("printf '%s' '" + kPassword + "' | argon2 '" + kSalt + "' -id -t 3 -m 16 -p 1 -l 32 -r");
        if (cli) {
            derive_cli.push_back(cli->first * 1000.0);
            key_cli = cli->second.substr(0, 64);
        }
    }
    std::printf("Argon2id m=64 MiB t=3 p=1: ours %.1f ms", median(derive_ours));
    if (derive_cli.empty())
        std::printf(", argon2 command unavailable\n");
    else
        std::printf(", argon2 command %.1f ms (a shell and the program included), ours/argon2 %.2f, same key: %s\n",
                    median(derive_cli), median(derive_ours) / median(derive_cli), key_ours == key_cli ? "yes" : "NO");

    // Encryption and decryption of the same 1 GiB.
    auto enc_ours = ours(plain, guard.dir / "ours.sbbackup", true);
    auto dec_ours = ours(guard.dir / "ours.sbbackup", guard.dir / "ours.out", false);
    const bool ours_round_trip = dec_ours && same_file(plain, guard.dir / "ours.out");
    fs::remove(guard.dir / "ours.sbbackup");
    fs::remove(guard.dir / "ours.out");

    std::optional<double> enc_age, dec_age;
    bool age_round_trip = false;
    if (tool("age-keygen -o " + q + "age.key' 2>/dev/null")) {
        auto recipient = tool("age-keygen -y " + q + "age.key'");
        if (recipient) {
            const std::string r = recipient->second.substr(0, recipient->second.find('\n'));
            if (auto e = tool("age -r " + r + " -o " + q + "age.enc' " + q + "archive.zip'"))
                enc_age = e->first;
            if (auto d = tool("age -d -i " + q + "age.key' -o " + q + "age.out' " + q + "age.enc'"))
                dec_age = d->first;
            age_round_trip = dec_age && same_file(plain, guard.dir / "age.out");
        }
    }
    ratio_line("encrypt 1 GiB", enc_ours, enc_age, "age");
    ratio_line("decrypt 1 GiB", dec_ours, dec_age, "age");
    std::printf("round trips: ours %s, age %s\n", ours_round_trip ? "identical" : "DIFFER",
                age_round_trip ? "identical" : "unavailable or differ");
    return ours_round_trip ? 0 : 2;
}
