// The model commands through the browser transport of the real executable.

#include "common/json/json.h"
#include "model_integrity/model_integrity.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace json = scribolant::json;

// Both requests go to one server process, each with the token that process gave at start as a
// bearer header.
TEST(ModelServe, StatusCheckOnAFreshHomeAndAnUnknownDownload)
{
    auto served = scribolant::testing::start_served_core(scribolant::testing::private_executable());
    ASSERT_NE(served.port, 0) << served.output;
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(120));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};

    auto report = client.Post("/ipc/check_model_integrity", auth, "{}", "application/json");
    ASSERT_TRUE(report);
    ASSERT_EQ(report->status, 200) << report->body;
    const auto value = json::parse_value(report->body).value();
    // An ASSERT, because the lines below index entries 0 and 1.
    ASSERT_EQ(value["downloadsNeeded"].size(), 2u) << report->body;
    EXPECT_EQ(value["downloadsNeeded"][0]["modelId"], "whisper-large-v3");
    EXPECT_EQ(value["downloadsNeeded"][1]["reason"], "missing");
    EXPECT_EQ(value["screenKind"], "repair");
    // The total is compared with the sum of the listed sizes, so the test holds when a model's
    // expected size changes.
    EXPECT_EQ(value["totalBytes"], value["downloadsNeeded"][0]["expectedSize"].get<std::uint64_t>() +
                                       value["downloadsNeeded"][1]["expectedSize"].get<std::uint64_t>());
    // Asking for a report must not create the models folder as a side effect.
    EXPECT_FALSE(fs::exists(scribolant::model_integrity::models_dir_path().value()));

    auto unknown = client.Post("/ipc/download_model", auth, R"({"modelId":"no-such-model"})", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    // The whole body is compared as text, so a reordered key or a null that is left out fails
    // here.
    EXPECT_EQ(unknown->body, R"({"availableBytes":null,"category":"other","neededBytes":null})");
}
