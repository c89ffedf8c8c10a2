/*
 * Seals patterned strings with the backup encryptor and opens them again with the decryptor,
 * checking the file layout, the error kinds and how much plaintext gets out before an error.
 * encrypt() feeds a string through reader_of() and collects the sealed file; decrypt() runs a file
 * through a BufferedWriter and hands back the status with all output, so the partial output of a
 * failed run can be measured. The damage tests derive their bad files from one good file by
 * flipping, cutting or appending bytes.
 */
#include "backup_crypto/backup_crypto.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace scribolant;
using namespace scribolant::backup_crypto;

namespace {

// The reader keeps a reference to the string, so the string must outlive it. The position sits
// behind a shared_ptr, so copies of the reader carry on from one another instead of starting over.
// Once all bytes are handed out n is 0, which marks the end of the stream.
ByteReader reader_of(const std::string& bytes)
{
    auto at = std::make_shared<std::size_t>(0);
    // Hands out at most 5,000 bytes a call, so chunks are gathered from
    // several short reads as they are from a file.
    return [&bytes, at](char* buffer, std::size_t size) -> Result<std::size_t, std::error_code> {
        std::size_t n = std::min({size, bytes.size() - *at, std::size_t{5000}});
        std::memcpy(buffer, bytes.data() + *at, n);
        *at += n;
        return n;
    };
}

// The i / 977 term keeps chunks from being equal. i * 131 alone repeats after 256 bytes, so full
// chunks of 4,096 would all hold the same text; with the term, byte 0 is 0 and byte 4096 is 4 (0 +
// 4096 / 977).
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return bytes;
}

std::string encrypt(const std::string& plain, std::string_view password, std::uint32_t chunk_size = kChunkSize)
{
    std::string file;
    auto sink = [&](std::string_view b) -> Status<std::error_code> {
        file.append(b);
        return Ok{};
    };
    auto done = encrypt_backup_stream(reader_of(plain), sink, password, EncryptOptions{chunk_size});
    EXPECT_TRUE(done) << (done ? "" : done.error().detail);
    return file;
}

struct Decrypted {
    Status<BackupCryptoError> status;
    std::string output;  // everything handed to the writer, flushed or not
};

Decrypted decrypt(const std::string& file, std::string_view password)
{
    std::string sunk;
    BufferedWriter out(
        [&](std::string_view b) -> Status<std::error_code> {
            sunk.append(b);
            return Ok{};
        },
        8192);
    auto status = decrypt_backup_stream(reader_of(file), out, password);
    // This check has to come before the flush below, which would hide bytes the decryptor left
    // buffered. The flush then brings out what a failed run wrote: one 4,096-byte chunk fits in
    // the 8,192-byte buffer and might otherwise not reach sunk.
    EXPECT_TRUE(!status || out.buffered() == 0) << "success must leave the writer flushed";
    (void)out.flush();
    return {std::move(status), sunk};
}

BackupCryptoErrorKind kind_of(const Decrypted& d)
{
    EXPECT_FALSE(d.status);
    // A run that unexpectedly succeeded has no error to read, so Io is returned; the expectation
    // above has already failed the test.
    return d.status ? BackupCryptoErrorKind::Io : d.status.error().kind;
}

} // namespace

TEST(BackupCrypto, RoundTripsAndChunksAsLaidOut)
{
    struct Case {
        std::size_t size;
        std::uint32_t chunk_size;
        std::size_t chunks;
    };
    const Case cases[] = {
        {0, kChunkSize, 1},                      // only the last chunk's tag: 61 bytes
        {2 * kChunkSize, kChunkSize, 2},         // the second full chunk is the last
        {2 * kChunkSize + 1, kChunkSize, 3},     // a third chunk of one byte
        {3 * 4096 + 5, 4096, 4},                 // smallest chunk size the reader accepts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string plain = pattern(c.size);
        std::string file = encrypt(plain, "Wachtwoord-1", c.chunk_size);
        // Each chunk adds one tag: 3 * 4096 + 5 bytes give 45 + 12,293 + 4 * 16 = 12,402.
        EXPECT_EQ(file.size(), kHeaderSize + c.size + c.chunks * kTagSize);
        EXPECT_EQ(file.substr(0, 7), std::string("SBRB\x01\x01\x01", 7));
        auto back = decrypt(file, "Wachtwoord-1");
        ASSERT_TRUE(back.status);
        EXPECT_TRUE(back.output == plain);
    }
    EXPECT_EQ(encrypt("", "x").size(), 61u);
}

TEST(BackupCrypto, HeaderFieldsOutsideTheAcceptedValuesAreNoBackup)
{
    const std::string good = encrypt("inhoud", "pw", 4096);
    // Overwrites in place, so the length stays the same and only one field differs. Values with
    // zero bytes need an explicit length: as plain literals they would end at the first zero. The
    // chunk size is big-endian, so 00 00 0f ff is 4,095.
    auto with = [&](std::size_t at, std::string bytes) {
        std::string file = good;
        file.replace(at, bytes.size(), bytes);
        return file;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"44 bytes", good.substr(0, 44)},
        {"magic", with(0, "SBRC")},
        {"version 2", with(4, "\x02")},
        {"memory cost", with(7, std::string("\x00\x00\x80\x00", 4))},
        {"salt length", with(16, "\x0f")},
        {"chunk size 4,095", with(41, std::string("\x00\x00\x0f\xff", 4))},
        {"chunk size 16,777,217", with(41, std::string("\x01\x00\x00\x01", 4))},
    };
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        auto d = decrypt(file, "pw");
        EXPECT_EQ(kind_of(d), BackupCryptoErrorKind::InvalidFormat);
        EXPECT_TRUE(d.output.empty());
    }
    // A whole header with nothing behind it is accepted as a header, but even an empty backup
    // needs a 16-byte tag, so the kind is Corrupted.
    EXPECT_EQ(kind_of(decrypt(good.substr(0, kHeaderSize), "pw")), BackupCryptoErrorKind::Corrupted);
}

TEST(BackupCrypto, DamageIsReportedAndOnlyCheckedChunksAreWritten)
{
    const std::uint32_t c = 4096;
    const std::string plain = pattern(2 * c + 100);  // three chunks
    const std::string good = encrypt(plain, "goed", c);
    const std::size_t sealed = c + kTagSize;
    auto flipped = [&](std::size_t at) {
        std::string file = good;
        file[at] = static_cast<char>(file[at] ^ 0x01);
        return file;
    };
    struct Case {
        const char* name;
        std::string file;
        std::string password;
        BackupCryptoErrorKind kind;
        std::size_t written;
    };
    // A failure in the first chunk reads as a wrong password, a later one as damage. With the last
    // chunk removed, the file ends on the second, which was not sealed as the last, so only 4,096
    // bytes come out. With 15 bytes still behind it the second chunk passes and 8,192 come out,
    // but those 15 cannot hold a tag. Appended bytes run on from the short last chunk, so its tag
    // is no longer where the reader looks.
    const Case cases[] = {
        {"wrong password", good, "fout", BackupCryptoErrorKind::WrongPassword, 0},
        {"salt bit", flipped(20), "goed", BackupCryptoErrorKind::WrongPassword, 0},
        {"nonce prefix bit", flipped(36), "goed", BackupCryptoErrorKind::WrongPassword, 0},
        {"tag of chunk 2", flipped(kHeaderSize + 2 * sealed - 1), "goed", BackupCryptoErrorKind::Corrupted, c},
        {"last chunk removed", good.substr(0, kHeaderSize + 2 * sealed), "goed", BackupCryptoErrorKind::Corrupted,
         c},
        {"cut to chunk 0", good.substr(0, kHeaderSize + sealed), "goed", BackupCryptoErrorKind::WrongPassword, 0},
        {"16 bytes appended", good + pattern(16), "goed", BackupCryptoErrorKind::Corrupted, 2 * c},
        {"last chunk under a tag", good.substr(0, kHeaderSize + 2 * sealed + 15), "goed",
         BackupCryptoErrorKind::Corrupted, 2 * c},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto d = decrypt(k.file, k.password);
        EXPECT_EQ(kind_of(d), k.kind);
        EXPECT_EQ(d.output.size(), k.written);
        // Compared as a bool, so a mismatch does not print thousands of raw bytes.
        EXPECT_TRUE(d.output == plain.substr(0, k.written));
    }
}

TEST(BackupCrypto, FailuresOfTheStreamsAreIoAndTextsHideDetails)
{
    ByteReader broken = [](char*, std::size_t) -> Result<std::size_t, std::error_code> {
        return Err(std::make_error_code(std::errc::io_error));
    };
    auto sink_ok = [](std::string_view) -> Status<std::error_code> { return Ok{}; };
    auto r = encrypt_backup_stream(broken, sink_ok, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BackupCryptoErrorKind::Io);
    EXPECT_EQ(backup_crypto_error_text(r.error()), "Bestandsbewerking mislukt.");

    auto sink_full = [](std::string_view) -> Status<std::error_code> {
        return Err(std::make_error_code(std::errc::no_space_on_device));
    };
    std::string plain = "x";
    auto w = encrypt_backup_stream(reader_of(plain), sink_full, "pw");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, BackupCryptoErrorKind::Io);

    // A header that cannot be read whole is not a backup, even on a read error.
    std::string file;
    BufferedWriter out(sink_ok, 8192);
    auto d = decrypt_backup_stream(broken, out, "pw");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, BackupCryptoErrorKind::InvalidFormat);

    // The detail must stay out of the displayed text, which depends on the kind alone.
    BackupCryptoError kdf{BackupCryptoErrorKind::Kdf, "geheime details"};
    EXPECT_EQ(kdf.display(), "Versleuteling mislukt door een interne fout.");
}

// Files written by an independent implementation
// (tests/fixtures/backup_crypto/make_vectors.py) decrypt to what it sealed.
TEST(BackupCrypto, OracleVectorsDecrypt)
{
    const auto dir = scribolant::testing::source_dir() / "tests/fixtures/backup_crypto";
    const std::pair<const char*, std::string> cases[] = {
        {"empty.sbbackup", ""},
        {"chunks_4096.sbbackup", pattern(3 * 4096 + 5)},
    };
    for (const auto& [name, plain] : cases) {
        SCOPED_TRACE(name);
        auto file = scribolant::testing::read_file(dir / name);
        auto d = decrypt(file, "orakel-Wachtwoord 1");
        ASSERT_TRUE(d.status);
        EXPECT_TRUE(d.output == plain);
        // Differs from the right password only in the case of one letter.
        auto wrong = decrypt(file, "orakel-wachtwoord 1");
        EXPECT_EQ(kind_of(wrong), BackupCryptoErrorKind::WrongPassword);
        EXPECT_TRUE(wrong.output.empty());
    }
}
