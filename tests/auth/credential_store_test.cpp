/*
 * Checks the stored accounts file by going through the disk: a store is saved or a file is written
 * by hand, then loaded back and compared by content, exact text or error. Loads and saves made
 * here run under auth_store_lock(), while auth_user_exists is called without it. The cases go from
 * no file at all, through a sealed round trip and a plain file sealed on first read, to sealed
 * documents whose JSON can't be accepted.
 */
#include "auth/credential_store.h"

#include "auth_fixture.h"
#include "common/diag.h"
#include "platform/protected_store.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <vector>

namespace scribolant::auth {
namespace {

namespace fs = std::filesystem;

const std::string hash60 = "$2b$05$kF1aiHGhytZBGxI.p6PGbOlTexnqde8/kFM.K.rsh2tmKoQEnvt8m";

class CredentialStoreTest : public test::AuthTest {
protected:
    Result<CredentialStore, std::string> load()
    {
        std::lock_guard guard(auth_store_lock());
        return load_credential_store();
    }
    fs::path path() const { return folder() / auth_store_file; }
};

TEST_F(CredentialStoreTest, NoFileReadsAsAnEmptyStoreAndCreatesOnlyTheFolder)
{
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(*store, CredentialStore{});
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_FALSE(fs::exists(path()));
    auto exists = auth_user_exists("a@b");
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
}

TEST_F(CredentialStoreTest, SavedStoreIsSealedAndWrittenInItsDeclaredForm)
{
    CredentialStore store;
    store.users.push_back(StoredUser{"a@b", hash60, 1700000000123, 1700000000456, true});
    {
        // load() takes the same lock further down, so this block has to end first or the thread
        // would lock it twice.
        std::lock_guard guard(auth_store_lock());
        ASSERT_TRUE(save_credential_store(store));
    }
    const std::string blob = testing::read_file(path());
    EXPECT_EQ(blob.find("a@b"), std::string::npos);
    auto plain = platform::dpapi_unprotect(blob, auth_store_label);
    ASSERT_TRUE(plain);
    // The text is compared byte for byte: two-space indent, fixed key order, no final newline, and
    // the slash in the hash left unescaped.
    EXPECT_EQ(*plain, "{\n  \"version\": 1,\n  \"users\": [\n    {\n      \"email\": \"a@b\",\n      \"pass_hash\": \"" +
                          hash60 +
                          "\",\n      \"created_at\": 1700000000123,\n      \"updated_at\": 1700000000456,\n"
                          "      \"password_verified_once\": true\n    }\n  ]\n}");
    EXPECT_EQ(*load(), store);
    EXPECT_TRUE(*auth_user_exists("a@b"));
    EXPECT_FALSE(*auth_user_exists("A@B"));
}

TEST_F(CredentialStoreTest, APlainFileIsSealedOnceOnFirstRead)
{
    fs::create_directories(folder());
    // This user has no password_verified_once, which must read as true, and an unknown key, extra,
    // which is tolerated but gone after the rewrite.
    testing::write_file(path(), "{\"version\":1,\"users\":[{\"email\":\"a@b\",\"pass_hash\":\"" + hash60 +
                                    "\",\"created_at\":1,\"updated_at\":2,\"extra\":[1]}]}");
    {
        diag::Capture lines;
        auto store = load();
        ASSERT_TRUE(store) << store.error();
        ASSERT_EQ(store->users.size(), 1u);
        EXPECT_TRUE(store->users[0].password_verified_once);
        EXPECT_EQ(lines.texts(), std::vector<std::string>{"[Auth] Migrated auth_store.json to DPAPI-encrypted format"});
    }
    auto plain = platform::dpapi_unprotect(testing::read_file(path()), auth_store_label);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("\"password_verified_once\": true"), std::string::npos);
    EXPECT_EQ(plain->find("extra"), std::string::npos);

    // The first capture ended with its block, so this one sees just the second load; silence shows
    // that the file was not migrated again.
    diag::Capture lines;
    ASSERT_TRUE(load());
    EXPECT_TRUE(lines.texts().empty());
}

TEST_F(CredentialStoreTest, UnreadableDocumentsFailWithTheStoresText)
{
    struct Case {
        std::string name;
        std::string document;
        std::string error;
    };
    // Columns count from 1 and point at the character where parsing gave up: 67 is the brace
    // closing the user, 14 the last digit of 256, 22 the closing quote of the second version.
    const std::vector<Case> cases = {
        {"user without pass_hash", "{\"version\":1,\"users\":[{\"email\":\"a@b\",\"created_at\":1,\"updated_at\":2}]}",
         "DPAPI store JSON parse failed: missing field `pass_hash` at line 1 column 67"},
        {"version out of range", "{\"version\":256,\"users\":[]}",
         "DPAPI store JSON parse failed: invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"duplicate key", "{\"version\":1,\"version\":1,\"users\":[]}",
         "DPAPI store JSON parse failed: duplicate field `version` at line 1 column 22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = platform::dpapi_protect(c.document, auth_store_label);
        ASSERT_TRUE(blob);
        fs::create_directories(folder());
        testing::write_file(path(), *blob);
        auto store = load();
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), c.error);
        // A broken store must surface as an error; answering false would pass it off as an unknown
        // account.
        auto exists = auth_user_exists("a@b");
        ASSERT_FALSE(exists);
        EXPECT_EQ(exists.error(), c.error);
    }
}

} // namespace
} // namespace scribolant::auth
