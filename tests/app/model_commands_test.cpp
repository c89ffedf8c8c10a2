/*
 * Sends the model, download and hardware commands straight into the router, without a server or a
 * browser. A fixture points the home folders at empty temporary ones, registers the states the
 * commands work on and gathers the events they emit. Each call goes in as a name with JSON and
 * blocks until the reply arrives through a promise, while progress events are collected under a
 * lock. Where a test needs a model to be present, it is vouched for on disk, so the download
 * command can finish without a transfer. The replies are mostly compared as exact text, so field
 * order counts too.
 */
#include "app/bindings.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "auth/auth_state.h"
#include "config/ram_state.h"
#include "demo-home/vouch.h"
#include "gpu/gpu_state.h"
#include "gpu/model_choice.h"
#include "model_download/model_download_state.h"
#include "model_integrity/integrity_cache.h"
#include "model_integrity/model_integrity.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>

using namespace scribolant::app;
namespace json = scribolant::json;
namespace fs = std::filesystem;
namespace mm = scribolant::model_manifest;
namespace mi = scribolant::model_integrity;

namespace {

struct Models {
    StateRegistry states;
    EventSink events;
    // Members are set up in the order they are declared, so the registry and the sink must stay
    // above the router that is built from them. The registry is still empty at this point; the
    // states only have to be there before the first call.
    Router router{states, events, bound_command_table()};
    // Kept as a member besides being registered, so that a test can ask for the model choice from
    // the same state as the commands. The empty info stands for a machine without a detected GPU.
    std::shared_ptr<scribolant::gpu::GpuState> gpu = std::make_shared<scribolant::gpu::GpuState>(scribolant::gpu::GpuInfo{});
    std::shared_ptr<scribolant::model_download::ModelDownloadState> downloads =
        std::make_shared<scribolant::model_download::ModelDownloadState>();
    // Guards the list below, since events can arrive from a router thread while the test reads.
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Value>> seen;

    Models()
    {
        // Set before the states are made, so nothing touches the user's own home. The environment
        // belongs to the whole process, so two of these fixtures cannot be in use at the same
        // time.
        setenv("XDG_CONFIG_HOME", scribolant::testing::make_temp_dir("config").c_str(), 1);
        setenv("XDG_DATA_HOME", scribolant::testing::make_temp_dir("data").c_str(), 1);
        states.add(std::make_shared<scribolant::auth::AuthState>(scribolant::auth::AuthEnvironment::system()));
        states.add(gpu);
        states.add(std::make_shared<scribolant::config::RamState>(scribolant::config::RamState{16}));
        states.add(std::make_shared<scribolant::config::RamInstalledKnown>(scribolant::config::RamInstalledKnown{true}));
        // No probe runs in these tests, so the state is marked ready by hand.
        auto ready = std::make_shared<scribolant::gpu::GpuProbeReady>();
        ready->mark_ready();
        states.add(ready);
        states.add(downloads);
        events.subscribe([this](const std::string& name, const json::Value& payload) {
            std::lock_guard lock(mutex);
            seen.emplace_back(name, payload);
        });
    }

    Reply call(const std::string& name, const std::string& payload = "{}")
    {
        // The callback has to be copyable and a promise is not, so both sides share one through a
        // pointer. The get() below has no time limit: a command that never answers hangs the test.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        EXPECT_TRUE(router.dispatch(Call{name, json::parse(payload).value(), {}},
                                    [promise](Reply r) { promise->set_value(std::move(r)); }));
        return future.get();
    }

    // Copies the statuses out under the lock, in the order they came. The mutex is not recursive,
    // so a caller must not already hold it.
    std::vector<std::string> statuses()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : seen)
            if (name == "download-progress")
                out.push_back(payload["status"].get<std::string>());
        return out;
    }

    fs::path models_dir() const { return mi::models_dir_path().value(); }

    // The 16 has to match the RAM state registered above; otherwise the tests would expect another
    // model than the commands pick.
    std::string chosen_model() { return scribolant::gpu::select_llm_model(*gpu, 16).value().model_id; }
};

} // namespace

TEST(ModelCommands, StatusCheckOnAFreshHomeAndWithBothModelsVouched)
{
    Models m;
    const auto speech = mm::manifest_lookup_owned("whisper-large-v3").value();
    const auto llm = mm::manifest_lookup_owned(m.chosen_model()).value();

    Reply fresh = m.call("check_model_integrity");
    ASSERT_EQ(fresh.kind, Reply::Kind::Json) << fresh.body;
    // The speech model comes first, then the language model chosen for this hardware, and
    // totalBytes is the sum of both sizes. The names and sizes come from the catalogue, so a
    // change there does not break the test.
    const std::string expected = R"({"downloadsNeeded":[{"modelId":"whisper-large-v3","reason":"missing","filename":")" +
                                 speech.filename + R"(","expectedSize":)" + std::to_string(speech.expected_size) +
                                 R"(},{"modelId":")" + llm.id + R"(","reason":"missing","filename":")" + llm.filename +
                                 R"(","expectedSize":)" + std::to_string(llm.expected_size) +
                                 R"(}],"obsoleteFiles":[],"screenKind":"repair","totalBytes":)" +
                                 std::to_string(speech.expected_size + llm.expected_size) + "}";
    EXPECT_EQ(fresh.body, expected);
    // The check only looks: it must not create the models folder.
    EXPECT_FALSE(fs::exists(m.models_dir()));

    ASSERT_TRUE(scribolant::demo_home::vouch_model(m.models_dir(), speech));
    ASSERT_TRUE(scribolant::demo_home::vouch_model(m.models_dir(), llm));
    // Written after the vouching, which creates the folder; a file stream makes no folders. The
    // stray file has to be listed as obsolete while totalBytes stays 0.
    std::ofstream(m.models_dir() / "old-model.gguf") << "x";
    Reply good = m.call("check_model_integrity");
    EXPECT_EQ(good.body, R"({"downloadsNeeded":[],"obsoleteFiles":["old-model.gguf"],"screenKind":"repair","totalBytes":0})");
    // Loaded from disk again, which shows that the good check was recorded. Two files are noted,
    // so the stray one is not among them.
    const mi::HashCache cache = mi::integrity_cache_load(m.models_dir());
    EXPECT_EQ(cache.last_ok_version, "1.0.0");
    EXPECT_EQ(cache.last_ok_files.size(), 2u);
}

TEST(ModelCommands, DownloadOutsideTheCatalogueAndOfAVouchedModel)
{
    Models m;
    Reply unknown = m.call("download_model", R"({"modelId":"no-such-model"})");
    EXPECT_EQ(unknown.kind, Reply::Kind::Error);
    EXPECT_EQ(unknown.body, R"({"availableBytes":null,"category":"other","neededBytes":null})");
    // The refusal comes before any progress is reported.
    EXPECT_TRUE(m.statuses().empty());

    ASSERT_TRUE(scribolant::demo_home::vouch_model(m.models_dir(), mm::manifest_lookup_owned("whisper-large-v3").value()));
    Reply vouched = m.call("download_model", R"({"modelId":"whisper-large-v3"})");
    EXPECT_EQ(vouched.kind, Reply::Kind::Json);
    EXPECT_EQ(vouched.body, "null");
    // No status for a transfer appears between the two: the file already there is accepted.
    EXPECT_EQ(m.statuses(), (std::vector<std::string>{"verifying", "complete"}));
    // Taken only after the last statuses() call, which locks the same mutex.
    std::lock_guard lock(m.mutex);
    ASSERT_FALSE(m.seen.empty());
    EXPECT_EQ(m.seen.back().second["modelId"], "whisper-large-v3");
}

TEST(ModelCommands, CancelEndsQueuedDownloadsWhileOtherCommandsAnswer)
{
    Models m;
    // A download holds the slot; two more queue behind it.
    scribolant::model_download::DownloadRegistration holder(*m.downloads);
    // As long as this slot lives, the downloads started below can register but not begin their
    // transfer.
    auto slot = scribolant::model_download::TransferSlot::acquire(*m.downloads, holder.id(), holder.token());
    std::vector<std::future<Reply>> queued;
    for (const char* id : {"whisper-large-v3", "qwen3-4b-instruct"})
        queued.push_back(std::async(std::launch::async, [&m, id] {
            return m.call("download_model", std::string(R"({"modelId":")") + id + "\"}");
        }));
    // Waits until the holder and both queued downloads are registered, 1 + 2 = 3; cancelling
    // sooner could miss one. The lock is released on every round, so the downloads get their turn
    // to register.
    for (;;) {
        std::lock_guard lock(m.downloads->mutex);
        if (m.downloads->active.size() == 3)
            break;
    }
    // The router's threads are free: more asynchronous commands than it has
    // threads still answer.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(m.call("get_model_file_status", R"({"modelIds":[]})").body, "[]");

    // Cancelling by command needs a signed-in user, and nobody is here, so the queued downloads
    // stay and the test cancels them through the state itself.
    EXPECT_EQ(m.call("cancel_model_download").body, "\"Niet geauthenticeerd — ontgrendel de app eerst\"");
    scribolant::model_download::cancel_all_downloads(*m.downloads);
    for (auto& f : queued)
        EXPECT_EQ(f.get().body, R"({"availableBytes":null,"category":"cancelled","neededBytes":null})");
    // The holder is cancelled as well, but it was registered by the test and not by a command, so
    // only two events are expected.
    const auto statuses = m.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "cancelled"), 2);
}

TEST(ModelCommands, FileStatusRefusesTooManyNames)
{
    Models m;
    // The same name nine times is still too many: the names are counted as given, without removing
    // duplicates.
    std::string nine = R"({"modelIds":[)";
    for (int i = 0; i < 9; ++i)
        nine += std::string(i ? "," : "") + "\"whisper-large-v3\"";
    EXPECT_EQ(m.call("get_model_file_status", nine + "]}").body, "\"Te veel modellen\"");
    // An unknown name fails the whole request and is not reported as a missing file.
    EXPECT_EQ(m.call("get_model_file_status", R"({"modelIds":["nope"]})").body, "\"Onbekend model\"");
    // A short name is accepted, but the answer carries the full catalogue id, so a caller cannot
    // count on getting its own spelling back.
    EXPECT_EQ(m.call("get_model_file_status", R"({"modelIds":["qwen3-4b"]})").body,
              R"([{"modelId":"qwen3-4b-instruct","status":"missing","expectedSize":2889514080}])");
}

TEST(ModelCommands, HardwareCommandsThroughTheRouter)
{
    Models m;
    EXPECT_EQ(m.call("first_run_notice_check").body, "\"Niet geauthenticeerd — ontgrendel de app eerst\"");
    auto info = json::parse_value(m.call("get_system_info").body).value();
    // The command must report the model that the selection picks for the same GPU state and 16 GB.
    EXPECT_EQ(info["selectedModel"], m.chosen_model());
    EXPECT_EQ(info["totalRamGb"], 16);
    EXPECT_EQ(info["ramInstalledKnown"], true);
    EXPECT_EQ(info["gpuDetected"], false);
    auto eligibility = json::parse_value(m.call("check_hardware_eligibility").body).value();
    // Verdict and disk depend on the machine that runs the test, so only their presence and type
    // are checked.
    ASSERT_TRUE(eligibility.contains("verdict")) << eligibility.dump();
    EXPECT_TRUE(eligibility["diskRecoverable"].is_boolean());
}

// The system's own English stays in the log; the user reads what to do.
TEST(ModelCommands, DeleteSaysInDutchWhyAModelStays)
{
    Models m;
    // Signed in first, so that the refusal below comes from the disk and not from the sign-in
    // check.
    ASSERT_EQ(m.call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);
    const auto speech = mm::manifest_lookup_owned("whisper-large-v3").value();
    // A folder with something in it stands where the model file belongs. Removing it as a single
    // file fails whatever rights the test runs with, so no permissions need changing.
    fs::create_directories(m.models_dir() / speech.filename / "inhoud");
    Reply refused = m.call("delete_model", R"({"modelId":"whisper-large-v3"})");
    EXPECT_EQ(refused.kind, Reply::Kind::Error);
    // The error body is itself a JSON string, so the expected text is encoded the same way, quotes
    // included.
    EXPECT_EQ(refused.body, json::write(json::Value("Failed to delete model: er ging iets mis met een bestand op de "
                                                    "schijf. Probeer het opnieuw; de details staan in het "
                                                    "diagnoselogboek."),
                                        json::Style::Compact));
    // A recursive removal would have succeeded and taken the contents along; they must still be
    // there.
    EXPECT_TRUE(fs::exists(m.models_dir() / speech.filename / "inhoud"));
}
