/*
 * Makes and reads backup archives for the tests with libzip. A member list becomes a stored ZIP on
 * disk, which is read back whole and streamed through the export's encryption under the test
 * password. In the other direction, a plain archive is listed with each member's content and
 * compression. Problems are reported as gtest failures inside the helpers.
 */
#include "backup_files.h"

#include "backup/backup_export.h"
#include "platform/file.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>

namespace scribolant::backup::test {

namespace fs = std::filesystem;

// Prints the content's size instead of its bytes, since audio members can run to megabytes.
std::ostream& operator<<(std::ostream& out, const Member& member)
{
    return out << member.name << " (" << member.content.size() << " bytes, "
               << (member.deflated ? "deflated" : "stored") << ")";
}

namespace {

std::string read_whole(const fs::path& path)
{
    auto bytes = platform::read_whole_file(path);
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : std::string();
}

} // namespace

std::vector<Member> members_of(const fs::path& archive)
{
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function.
    EXPECT_NE(zip, nullptr) << archive << ": libzip error " << error;
    std::vector<Member> members;
    if (!zip)
        return members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        // `st.size` is the uncompressed size, and zip_fread gives uncompressed bytes, so deflated
        // and stored members read alike.
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        members.push_back({st.name, content, st.comp_method == ZIP_CM_DEFLATE});
    }
    zip_discard(zip);
    return members;
}

void write_zip(const fs::path& path, const Members& members)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : members) {
        // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees
        // it, and reads it only in zip_close. The loop therefore binds references into `members`,
        // which outlives the close.
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
}

fs::path encrypted_backup(const fs::path& dir, const std::string& name, const Members& members)
{
    write_zip(dir / (name + ".zip"), members);
    return encrypted_bytes(dir, name, read_whole(dir / (name + ".zip")));
}

fs::path encrypted_bytes(const fs::path& dir, const std::string& name, const std::string& plain)
{
    auto target = dir / (name + ".sbbackup");
    std::size_t at = 0;
    // Hands out the next part of `plain` and answers 0 at its end: 10 bytes asked for in blocks of
    // 8 give 8, 2, then 0.
    backup_crypto::ByteReader reader = [&](char* buffer, std::size_t size) -> Result<std::size_t, std::error_code> {
        const std::size_t n = std::min(size, plain.size() - at);
        std::copy_n(plain.data() + at, n, buffer);
        at += n;
        return n;
    };
    auto written = write_encrypted_backup(reader, target, kBackupPassword);
    EXPECT_TRUE(written) << written.error();
    return target;
}

} // namespace scribolant::backup::test
