#include "summarization/word_lists/word_lists.h"

#include "common/diag.h"
#include "common/rfc3339.h"
#include "platform/folders.h"
#include "platform/protected_store.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace scribolant::summarization {
namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point fixed_time(std::int64_t nanos)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(1768383000LL * 1'000'000'000 + nanos)));
}

const Clock clock_at = [] { return fixed_time(0); };

class WordListsTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", testing::make_temp_dir("config").c_str(), 1); }
    fs::path folder() const { return platform::config_dir(); }
};

TEST(WordListTerms, CleaningTable)
{
    const std::string a150(150, 'a');
    std::string ends_in_space = std::string(99, 'b') + " c";
    struct Case {
        std::string name;
        std::vector<std::string> in, out;
    };
    const std::vector<Case> cases = {
        {"trim, first spelling wins", {" Gemeente", "gemeente", "GEMEENTE "}, {"Gemeente"}},
        {"composition does not make a new term", {"Caf\u00e9", "Cafe\u0301"}, {"Caf\u00e9"}},
        {"blank terms go", {"", " \u00a0 ", "\t"}, {}},
        {"cut at 100 characters", {a150, std::string(100, 'x')}, {std::string(100, 'a'), std::string(100, 'x')}},
        {"a cut that ends in a space keeps it", {ends_in_space}, {std::string(99, 'b') + " "}},
        {"final sigma folds", {"\u039f\u03a3", "\u03bf\u03c2"}, {"\u039f\u03a3"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_word_list_terms(c.in), c.out) << c.name;

    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i)
        many.push_back("t" + std::to_string(i));
    const auto kept = clean_word_list_terms(many);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.back(), "t499");
}

TEST(WordListTerms, Timestamps)
{
    EXPECT_EQ(rfc3339_utc(fixed_time(0)), "2026-01-14T09:30:00+00:00");
    EXPECT_EQ(rfc3339_utc(fixed_time(500'000'000)), "2026-01-14T09:30:00.500+00:00");
    EXPECT_EQ(rfc3339_utc(fixed_time(123'456'000)), "2026-01-14T09:30:00.123456+00:00");
    EXPECT_EQ(rfc3339_utc(fixed_time(1)), "2026-01-14T09:30:00.000000001+00:00");
}

TEST_F(WordListsTest, ReadingCreatesOnlyTheFolderAndTheLock)
{
    auto lists = get_word_lists();
    ASSERT_TRUE(lists) << lists.error();
    EXPECT_TRUE(lists->empty());
    EXPECT_TRUE(fs::exists(folder() / "word_lists.lock"));
    EXPECT_FALSE(fs::exists(folder() / "word_lists.json"));
    auto exported = export_word_lists();
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, "{\n  \"version\": 1,\n  \"lists\": []\n}");
}

TEST_F(WordListsTest, CommandsChangeOneListAndKeepTheRest)
{
    auto first = save_word_list("Namen", {"Jan", "Piet"}, std::string("namen.txt"), clock_at);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->id.size(), 36u);
    EXPECT_EQ(first->id[14], '4');
    EXPECT_TRUE(first->active);
    EXPECT_EQ(first->created_at, "2026-01-14T09:30:00+00:00");
    auto second = save_word_list("Namen", {"Kees"}, std::nullopt, clock_at);
    ASSERT_TRUE(second);

    const Clock later = [] { return fixed_time(250'000'000); };
    auto updated = update_word_list(first->id, "Mensen", {"Anna"}, later);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->updated_at, "2026-01-14T09:30:00.250+00:00");
    EXPECT_EQ(updated->created_at, first->created_at);
    EXPECT_EQ(updated->source_filename, "namen.txt");

    std::string upper = first->id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(update_word_list(upper, "x", {"y"}, later).error(), "Woordenlijst met id '" + upper + "' niet gevonden");
    ASSERT_TRUE(toggle_word_list_active(second->id, true, later));

    auto lists = get_word_lists();
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[0].name, "Mensen");
    EXPECT_EQ((*lists)[1].updated_at, "2026-01-14T09:30:00.250+00:00");  // toggled to the same state: still saved

    ASSERT_TRUE(delete_word_list(second->id));
    EXPECT_EQ(delete_word_list(second->id).error(), "Woordenlijst met id '" + second->id + "' niet gevonden");
}

TEST_F(WordListsTest, TermsForPromptsAndTheLine)
{
    auto store_lists = [](std::vector<std::pair<bool, std::vector<std::string>>> lists) {
        WordListStore store;
        for (auto& [active, terms] : lists)
            store.lists.push_back({"id", "n", terms, active, "t", "t", std::nullopt});
        ASSERT_TRUE(word_lists_save(store, *word_lists_path()));
    };
    store_lists({{true, {"Zorgplan"}}, {false, {"Verborgen"}}, {true, {"ZORGPLAN", "Wijk"}}});
    EXPECT_EQ(*active_word_list_terms(200), (std::vector<std::string>{"Zorgplan", "Wijk"}));
    EXPECT_EQ(*active_word_list_terms(1), (std::vector<std::string>{"Zorgplan"}));

    std::vector<std::string> hundred_a, hundred_b, hundred_c;
    for (int i = 0; i < 100; ++i) {
        hundred_a.push_back("a" + std::to_string(i));
        hundred_b.push_back("b" + std::to_string(i));
        hundred_c.push_back("c" + std::to_string(i));
    }
    store_lists({{true, hundred_a}, {true, hundred_b}, {true, hundred_c}});
    const auto capped = *active_word_list_terms(200);
    ASSERT_EQ(capped.size(), 200u);
    EXPECT_EQ(capped.back(), "b99");

    store_lists({{true, {std::string(300, 'x'), std::string(200, 'y'), std::string(150, 'z')}}});
    EXPECT_EQ(*word_list_prompt_terms(600), std::string(300, 'x') + " " + std::string(200, 'y'));
    EXPECT_EQ(*word_list_prompt_terms(299), "");
    store_lists({{false, {"Verborgen"}}});
    EXPECT_EQ(*word_list_prompt_terms(600), "");
}

TEST_F(WordListsTest, APlainStoreMigratesOnceAndAnUnreadableOneIsKept)
{
    fs::create_directories(folder());
    const fs::path path = folder() / "word_lists.json";
    testing::write_file(path, R"({"version":1,"lists":[{"id":"a","name":"n","terms":["Wijk"],"active":true,)"
                              R"("created_at":"t","updated_at":"t","extra":1}]})");
    {
        diag::Capture out;
        auto lists = get_word_lists();
        ASSERT_TRUE(lists) << lists.error();
        EXPECT_EQ(lists->at(0).source_filename, std::nullopt);
        EXPECT_EQ(out.texts(), std::vector<std::string>{"[WordLists] Migrated word_lists.json to DPAPI-encrypted format"});
    }
    EXPECT_EQ(testing::read_file(path).find("Wijk"), std::string::npos);
    {
        diag::Capture out;
        ASSERT_TRUE(get_word_lists());
        EXPECT_TRUE(out.texts().empty());
    }
    auto exported = export_word_lists();
    ASSERT_TRUE(exported);
    EXPECT_NE(exported->find("\"source_filename\": null"), std::string::npos);
    EXPECT_EQ(exported->find("extra"), std::string::npos);

    testing::write_file(path, "not json and not sealed");
    auto broken = get_word_lists();
    ASSERT_FALSE(broken);
    // Sealed once, a store that does not unprotect is refused, not read as plain.
    EXPECT_EQ(broken.error().rfind("Scribolant kan uw woordenlijsten op dit gebruikersaccount of deze computer niet "
                                   "openen", 0),
              0u)
        << broken.error();
    EXPECT_FALSE(save_word_list("n", {"t"}, std::nullopt, clock_at));
    EXPECT_EQ(testing::read_file(path), "not json and not sealed");
}

TEST_F(WordListsTest, RestoreWritesOnlyWhereNoStoreExists)
{
    const std::string backup = R"({"version":1,"lists":[{"id":"b","name":"n","terms":["Wijk"],"active":true,)"
                               R"("created_at":"t","updated_at":"t","source_filename":null}]})";
    EXPECT_FALSE(word_lists_restore("{").has_value());
    auto restored = word_lists_restore(backup);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(testing::read_file(folder() / "word_lists.json").find("Wijk"), std::string::npos);
    EXPECT_EQ(get_word_lists()->at(0).id, "b");
    EXPECT_FALSE(*word_lists_restore(R"({"version":1,"lists":[]})"));
    EXPECT_EQ(get_word_lists()->size(), 1u);
}

TEST_F(WordListsTest, TwoProcessesSavingAtOnceLoseNoList)
{
    const fs::path saver = testing::build_dir() / "tests" / "word_lists_save_many";
    auto a = std::async(std::launch::async, [&] { return testing::run_program({saver.string(), "100", "a"}); });
    auto b = std::async(std::launch::async, [&] { return testing::run_program({saver.string(), "100", "b"}); });
    const auto ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    auto lists = get_word_lists();
    ASSERT_TRUE(lists) << lists.error();
    EXPECT_EQ(lists->size(), 200u);
}

TEST_F(WordListsTest, TheLockExcludesAnotherHolderUntilReleased)
{
    auto held = word_lists_lock();
    ASSERT_TRUE(held);
    std::atomic<bool> done{false};
    std::thread other([&] {
        auto lists = get_word_lists();
        done = lists.has_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    { auto release = std::move(*held); }
    other.join();
    EXPECT_TRUE(done);
}

} // namespace
} // namespace scribolant::summarization
