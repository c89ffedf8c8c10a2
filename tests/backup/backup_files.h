#pragma once
// Backup files made for tests: a plain archive of chosen members (stored, in
// the order given) and the same encrypted as a backup file.

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::backup::test {

using Members = std::vector<std::pair<std::string, std::string>>;

inline const std::string kBackupPassword = "Sterk wachtwoord 1";

struct Member {
    std::string name;
    std::string content;
    bool deflated;  // else stored
    bool operator==(const Member&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Member& member);

// The members of a plain archive in their order; an archive libzip cannot
// open fails the calling test and gives none.
std::vector<Member> members_of(const std::filesystem::path& archive);

// Fails the calling test when libzip refuses.
void write_zip(const std::filesystem::path& path, const Members& members);

// <dir>/<name>.zip and its encryption with kBackupPassword, <dir>/<name>.sbbackup (answered).
std::filesystem::path encrypted_backup(const std::filesystem::path& dir, const std::string& name,
                                       const Members& members);

// `plain` (any bytes, a ZIP or not) encrypted with kBackupPassword as
// <dir>/<name>.sbbackup.
std::filesystem::path encrypted_bytes(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& plain);

} // namespace scribolant::backup::test
