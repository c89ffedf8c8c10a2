/*
 * Tests sending, queueing and retrying of feedback against an HTTP server that runs inside the
 * test on 127.0.0.1. The fixture directs both the server address and the data folder through
 * environment variables, so requests and queue file stay within the test. submit_feedback tries to
 * deliver at once and keeps the record unless it was delivered or refused for good;
 * flush_feedback_queue later retries the records that are due. To play offline, a test changes the
 * address to port 1, where no server is expected to listen. The environment belongs to the whole
 * process, so these tests must not run at the same time in one process.
 */
#include "feedback/feedback_client.h"
#include "feedback/feedback_flush.h"
#include "feedback/feedback_queue.h"

#include "common/diag.h"
#include "common/rfc3339.h"
#include "platform/folders.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace scribolant::feedback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed moment instead of the real clock, so that a retry time can be compared exactly, for
// instance as t0 + 300s.
const std::chrono::system_clock::time_point t0{std::chrono::seconds(1'800'000'000)};

// The maker's endpoint on this machine: answers with the scripted status and
// body, and keeps every request body.
struct Endpoint {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Atomic because the test sets it while the handler reads it on a thread of the server.
    std::atomic<int> status{200};
    std::string body;
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> agents;

    Endpoint()
    {
        // Runs on a server thread, hence the lock around the lists. The handler captures this, so
        // an Endpoint must stay where it was constructed.
        server.Post("/api/feedback", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            requests.push_back(req.body);
            agents.push_back(req.get_header_value("User-Agent"));
            res.status = status;
            res.set_content(body, "application/json");
        });
        server.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        // Binding happens before the thread starts, so the port is known as soon as the
        // constructor returns and url() can be used.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits for the running state so that neither a first request nor an early stop() comes
        // before the server is up.
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~Endpoint()
    {
        // The order matters: the thread sits in listen_after_bind until the server is stopped, so
        // joining first would wait forever.
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

class FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new data folder means an empty queue. Some tests call SetUp again in their middle for
        // just that; the endpoint and its recorded requests live on.
        setenv("XDG_DATA_HOME", testing::make_temp_dir("data").c_str(), 1);
        setenv("SCRIBOLANT_SERVER_URL", endpoint.url().c_str(), 1);
    }
    void TearDown() override { unsetenv("SCRIBOLANT_SERVER_URL"); }
    Clock at(std::chrono::system_clock::time_point when) { return [when] { return when; }; }
    // Folds status and error text into one string, so that a test can compare either outcome in a
    // single line.
    std::string submit(const std::string& message = "Goed idee")
    {
        auto result = submit_feedback("IDEA", message, false, std::nullopt, at(t0));
        return result ? result->status : result.error();
    }
    Endpoint endpoint;
};

TEST_F(FeedbackTest, ValidationTable)
{
    struct Case {
        std::string category, message;
        bool opt_in;
        std::optional<std::string> email;
        std::string error;  // empty: accepted
    };
    // 5000 characters of four bytes each make 20000 bytes. The row that uses them is accepted,
    // which shows that the limit of 5000 counts characters and not bytes.
    std::string emoji;
    for (int i = 0; i < 5000; ++i)
        emoji += "\U0001F600";
    // A message of spaces counts as empty. The address matters only with contact opt-in: "geen
    // adres" passes without it. With opt-in, an absent address and a blank one give different
    // errors, and a lone "@" is enough.
    const std::vector<Case> cases = {
        {"idea", "x", false, std::nullopt, "Ongeldige categorie"},
        {"IDEA", "   ", false, std::nullopt, "Bericht moet tussen 1 en 5000 tekens zijn"},
        {"IDEA", std::string(5001, 'a'), false, std::nullopt, "Bericht moet tussen 1 en 5000 tekens zijn"},
        {"IDEA", emoji, false, std::nullopt, ""},
        {"GENERAL", "x", true, std::nullopt, "E-mailadres is verplicht bij contact opt-in"},
        {"GENERAL", "x", true, "  ", "Ongeldig e-mailadres"},
        {"GENERAL", "x", true, "geen-at", "Ongeldig e-mailadres"},
        {"PROBLEM", "x", true, "@", ""},
        {"PROBLEM", "x", false, "geen adres", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category + " " + c.message.substr(0, 10));
        auto result = submit_feedback(c.category, c.message, c.opt_in, c.email, at(t0));
        if (c.error.empty())
            EXPECT_TRUE(result) << result.error();
        else
            EXPECT_EQ(result ? std::string("accepted") : result.error(), c.error);
    }
}

TEST_F(FeedbackTest, SubmissionOutcomesTable)
{
    // A refusal for good is told to the user at once and leaves nothing in
    // the queue; everything else waits there for the flush.
    struct Case {
        int status;
        std::string body, result;
        bool kept;
    };
    // Even 201 and 204 leave the record queued; in this file it is status 200 that leads to
    // "sent". The 400 rows show that the verdict is the same with and without an error body.
    const std::vector<Case> cases = {
        {201, "", "queued", true},
        {204, "", "queued", true},
        {429, "", "queued", true},
        {500, "", "queued", true},
        {400, R"({"status":"error","code":"validation_error"})", "failed", false},
        {400, "", "failed", false},
        {404, "", "failed", false},
        {415, "", "failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Gives each row its own empty queue; records kept by earlier rows would otherwise spoil
        // the size check.
        SetUp();
        endpoint.status = c.status;
        endpoint.body = c.body;
        EXPECT_EQ(submit(), c.result);
        const auto queue = load_feedback_queue();
        ASSERT_EQ(queue.size(), c.kept ? 1u : 0u);
        if (!c.kept)
            continue;
        // An answer from the server that keeps the record counts as a first attempt, so the record
        // waits 300 seconds from t0. An offline submission does not count, as a later test shows.
        EXPECT_EQ(queue[0].retry_count, 1u);
        EXPECT_EQ(queue[0].status.failed_reason, std::nullopt);
        EXPECT_EQ(queue[0].next_retry_after, rfc3339_utc(t0 + 300s));
    }
}

TEST_F(FeedbackTest, RefusedFeedbackNeverKeepsNewFeedbackOut)
{
    // Retrying a refused message as often as the user likes fills nothing.
    endpoint.status = 400;
    // 25 is more than the 20 records the queue holds, so if refused messages stayed in it, a later
    // round would return "queue_full".
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(submit("Te lang"), "failed") << i;
    EXPECT_TRUE(load_feedback_queue().empty());

    // Twenty records the flush saw refused: the next message takes the
    // oldest one's place, and a queue full of waiting records still refuses.
    setenv("SCRIBOLANT_SERVER_URL", "http://127.0.0.1:1", 1);
    // Records stored offline have no retry time, so all twenty are due when the flush below runs
    // at the same t0.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(submit("oud " + std::to_string(i)), "queued_offline");
    setenv("SCRIBOLANT_SERVER_URL", endpoint.url().c_str(), 1);
    endpoint.status = 415;
    flush_feedback_queue(at(t0));
    // A refusal during the flush marks the records as failed but leaves them in the queue, unlike
    // a refusal at submission.
    ASSERT_EQ(feedback_queue_status().failed_count, 20u);
    setenv("SCRIBOLANT_SERVER_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(submit("nieuw"), "queued_offline");
    auto queue = load_feedback_queue();
    ASSERT_EQ(queue.size(), 20u);
    // "oud 0" made room for the new message, so the size stays 20 and "oud 1" is now the first.
    EXPECT_EQ(queue.front().message, "oud 1");
    EXPECT_EQ(queue.back().message, "nieuw");
    // The queue now holds 19 failed records and one waiting. Each of these 19 messages pushes out
    // a failed one, after which 20 waiting records are left and the next message is refused.
    for (int i = 0; i < 19; ++i)
        ASSERT_EQ(submit("nog " + std::to_string(i)), "queued_offline");
    EXPECT_EQ(submit("te veel"), "queue_full");
}

TEST_F(FeedbackTest, ADeliveredMessageLeavesTheQueueWithItsPayloadInOrder)
{
    auto result = submit_feedback("PROBLEM", "  Het werkt niet  ", true, " jan@voorbeeld.nl ", at(t0));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "sent");
    EXPECT_EQ(result->queue_pending, 0u);
    ASSERT_EQ(endpoint.requests.size(), 1u);
    const json::Value payload = json::Value::parse(endpoint.requests[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items())
        keys.push_back(key);
    // The order is compared too, so the keys must be sent in this order and the parser must keep
    // it.
    EXPECT_EQ(keys, (std::vector<std::string>{"idempotency_key", "machine_id", "category", "message", "app_version",
                                              "os_version", "contact_opt_in", "contact_email"}));
    // The message and the address were submitted with spaces around them, which must be gone in
    // the payload.
    EXPECT_EQ(payload["message"], "Het werkt niet");
    EXPECT_EQ(payload["contact_email"], "jan@voorbeeld.nl");
    EXPECT_EQ(payload["machine_id"], installation_id());
    EXPECT_EQ(endpoint.agents[0], "Scribolant/1.0.0");
}

TEST_F(FeedbackTest, OfflineKeepsTheRecordUntouchedAndAFullQueueRefuses)
{
    setenv("SCRIBOLANT_SERVER_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(submit(), "queued_offline");
    auto queue = load_feedback_queue();
    ASSERT_EQ(queue.size(), 1u);
    // Being offline at submission costs no attempt and sets no retry time, so the next flush may
    // try at once.
    EXPECT_EQ(queue[0].retry_count, 0u);
    EXPECT_EQ(queue[0].next_retry_after, std::nullopt);
    for (int i = 0; i < 19; ++i)
        ASSERT_EQ(submit(), "queued_offline");
    auto full = submit_feedback("IDEA", "x", false, std::nullopt, at(t0));
    // A full queue is reported as a status in a successful result, not as an error.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, "queue_full");
    EXPECT_EQ(full->queue_pending, 20u);
}

TEST_F(FeedbackTest, FlushRetriesOnItsScheduleUntilTheBudgetIsSpent)
{
    setenv("SCRIBOLANT_SERVER_URL", "http://127.0.0.1:1", 1);
    ASSERT_EQ(submit(), "queued_offline");
    // Offline at every flush: 300, 900, 3600, 14400 s apart, then failed.
    auto now = t0;
    // The first wait is zero because the offline record is due at once. Added up, the flushes run
    // at t0 and at 300, 1200, 4800 and 19200 seconds after it; the fifth brings the count to 5 and
    // the record fails.
    const std::chrono::seconds waits[] = {0s, 300s, 900s, 3600s, 14400s};
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        now += waits[i];
        if (i > 0) {
            const std::string before = testing::read_file(*feedback_queue_path());
            // One second before the due time nothing may happen, and comparing the file's bytes
            // proves that it was not rewritten with other content.
            flush_feedback_queue(at(now - 1s));  // not yet due: neither sent nor rewritten
            EXPECT_EQ(testing::read_file(*feedback_queue_path()), before) << i;
        }
        flush_feedback_queue(at(now));
        const auto queue = load_feedback_queue();
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].retry_count, i + 1);
    }
    EXPECT_EQ(load_feedback_queue()[0].status.failed_reason, "max_retries");

    // A permanent refusal in the flush keeps the count.
    SetUp();
    setenv("SCRIBOLANT_SERVER_URL", "http://127.0.0.1:1", 1);
    ASSERT_EQ(submit(), "queued_offline");
    setenv("SCRIBOLANT_SERVER_URL", endpoint.url().c_str(), 1);
    endpoint.status = 415;
    flush_feedback_queue(at(t0));
    // The count stays at 0: a refusal for good ends the record by its reason and not by using up
    // attempts.
    EXPECT_EQ(load_feedback_queue()[0].retry_count, 0u);
    EXPECT_EQ(load_feedback_queue()[0].status.failed_reason, "permanent");
    endpoint.status = 200;
    ASSERT_TRUE(clear_failed_feedback());
    EXPECT_TRUE(load_feedback_queue().empty());
}

TEST_F(FeedbackTest, QueueFileTable)
{
    const fs::path path = *feedback_queue_path();
    // Nothing has been submitted yet in this new data folder, so the test creates the queue's
    // folder before it writes the file itself.
    fs::create_directories(path.parent_path());
    EXPECT_EQ(feedback_queue_status().pending_count, 0u);
    EXPECT_FALSE(feedback_queue_status().oldest_pending);
    const std::string record =
        R"({"id":"a","created_at":"2026-01-02T00:00:00+00:00","retry_count":0,"status":"Pending","category":"IDEA","message":"m","contact_opt_in":false})";
    const std::string later =
        R"({"id":"b","created_at":"2026-01-01T00:00:00+00:00","retry_count":5,"next_retry_after":"geen datum","status":"Pending","category":"IDEA","message":"m","contact_opt_in":false,"contact_email":null})";
    const std::string failed =
        R"({"id":"c","created_at":"2025-01-01T00:00:00+00:00","retry_count":1,"status":{"Failed":{"reason":"permanent"}},"category":"IDEA","message":"m","contact_opt_in":false})";
    testing::write_file(path, "[" + record + "," + later + "," + failed + "]");
    const auto status = feedback_queue_status();
    EXPECT_EQ(status.pending_count, 2u);
    EXPECT_EQ(status.failed_count, 1u);
    // The second record in the file is the older of the two waiting ones, so dates decide and not
    // positions. The failed record is older still but does not count as pending.
    EXPECT_EQ(status.oldest_pending, "2026-01-01T00:00:00+00:00");
    const auto queue = load_feedback_queue();
    // Without a next_retry_after a record is due at once.
    EXPECT_TRUE(is_due(queue[0], t0));
    EXPECT_FALSE(is_due(queue[1], t0));  // count 5: never due
    // The first record leaves the key out and the second has null; both must read as the same
    // value.
    EXPECT_EQ(queue[0].contact_email, queue[1].contact_email);

    // Three kinds of damage: no array at the top, a second record cut off after 40 characters, and
    // a repeated key. In the second case the intact first record is not rescued either; the whole
    // file reads as empty.
    for (const std::string& broken : {std::string("{}"), "[" + record + "," + record.substr(0, 40) + "]",
                                      std::string(R"([{"id":"a","id":"b"}])")}) {
        testing::write_file(path, broken);
        EXPECT_TRUE(load_feedback_queue().empty()) << broken;
    }
    // A garbled file is kept aside, not silently replaced.
    ASSERT_EQ(submit(), "sent");
    // The name is searched by its beginning, because the part after the last dash is not known
    // here.
    bool kept_aside = false;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        kept_aside = kept_aside || entry.path().filename().string().starts_with("feedback_queue.json.unreadable-");
    EXPECT_TRUE(kept_aside);
}

TEST_F(FeedbackTest, RedirectsOnlyToSafePlaces)
{
    // A server of its own, since the fixture's handler does not set the Location header that a
    // redirect needs.
    httplib::Server redirector;
    redirector.Post("/api/feedback", [](const httplib::Request&, httplib::Response& res) {
        // Status 307 keeps the method and the body, so following it would post the feedback again
        // in full to the other host.
        res.status = 307;
        res.set_header("Location", "http://example.invalid/api/feedback");
    });
    const int port = redirector.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { redirector.listen_after_bind(); });
    while (!redirector.is_running())
        std::this_thread::sleep_for(1ms);
    auto result = submit_feedback_item({"http://127.0.0.1:" + std::to_string(port)}, {});
    // Stopped and joined before the first ASSERT: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    redirector.stop();
    thread.join();
    // The result holds the error when there is one, so a value here means that sending failed.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, FeedbackErrorKind::Unexpected);
    EXPECT_EQ(result->display(), "Onverwacht antwoord: redirect refused: http://example.invalid/api/feedback");

    diag::Capture out;
    setenv("SCRIBOLANT_SERVER_URL", "http://example.com", 1);
    EXPECT_EQ(feedback_server_url(), "https://scribolant.nl");
    EXPECT_TRUE(out.contains("SCRIBOLANT_SERVER_URL ignored"));
}

} // namespace
} // namespace scribolant::feedback
