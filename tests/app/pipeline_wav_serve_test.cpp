// write_pipeline_wav through the browser transport of the real executable.

#include "common/crypto.h"
#include "common/json/json.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
namespace json = scribolant::json;
namespace platform = scribolant::platform;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;

namespace {

// The server gets a temporary root of its own. A function that returns a value cannot use ASSERT,
// so the caller checks the port once more before going on.
scribolant::testing::ServedCore serve()
{
    auto served = scribolant::testing::start_served_core(scribolant::testing::private_executable(),
                                                         {{"TMPDIR", make_temp_dir("tmproot").string()}});
    EXPECT_NE(served.port, 0) << served.output;
    return served;
}

std::string upper(std::string text)
{
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Paths and error texts both come as JSON strings. The copy is made before the parsed value, a
// temporary, is destroyed.
std::string as_text(const std::string& json_text) { return std::string(json::parse(json_text).value().string()); }

} // namespace

TEST(PipelineWavServe, VerifiedWritesOnlyThroughTheBrowserTransport)
{
    auto served = serve();
    ASSERT_NE(served.port, 0);
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(120));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    // The body is nothing but audio, so the session and the digest travel as headers.
    auto post_wav = [&](const std::string& session, const std::string& digest, const std::string& body,
                        const std::string& type) {
        httplib::Headers headers = auth;
        headers.emplace("session-id", session);
        headers.emplace("sha256", digest);
        return client.Post("/ipc/write_pipeline_wav", headers, body, type);
    };

    auto signed_in = client.Post("/ipc/register_user", auth, R"({"email":"a@b.nl","password":"lang genoeg 1"})",
                                 "application/json");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200) << signed_in->body;

    std::string body = "RIFF";
    // As 31 is odd, i * 31 runs through all 256 byte values, zero included, before it repeats. A
    // body cut at a zero byte or altered as text would fail the comparison. With the four letters
    // it is 70004 bytes long.
    for (int i = 0; i < 70000; ++i)
        body.push_back(static_cast<char>(i * 31));
    const std::string digest = scribolant::crypto::to_hex(scribolant::crypto::sha256(body));
    // The digest is sent in capitals here, which shows that the comparison ignores case.
    auto stored = post_wav("serve-1", upper(digest), body, "application/octet-stream");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    const fs::path wav = as_text(stored->body);
    EXPECT_EQ(wav.filename(), "audio.wav");
    EXPECT_EQ(wav.parent_path().filename(), "serve-1");
    EXPECT_EQ(read_file(wav), body);
    const fs::path sessions = wav.parent_path().parent_path();

    // A shortened body under the digest of the full one stands for a transfer that lost its end.
    const std::string resend = body.substr(0, 1000);
    auto mismatch = post_wav("serve-1", digest, resend, "application/octet-stream");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->status, 400);
    EXPECT_EQ(as_text(mismatch->body), "[write_pipeline_wav] SHA-256 MISMATCH! expected=" + digest + ", actual=" +
                                           scribolant::crypto::to_hex(scribolant::crypto::sha256(resend)) +
                                           ", size=1000");
    // The failed write leaves the earlier recording as it was.
    EXPECT_EQ(read_file(wav), body);
    // One entry in the folder means that the refused attempt left no partial file beside
    // audio.wav.
    EXPECT_EQ(std::distance(fs::directory_iterator(wav.parent_path()), fs::directory_iterator()), 1);

    // The numbers spell RIFF, but a JSON body is refused and not converted.
    auto as_json = post_wav("serve-json", digest, "[82,73,70,70]", "application/json");
    ASSERT_TRUE(as_json);
    EXPECT_EQ(as_json->status, 400);
    EXPECT_EQ(as_text(as_json->body), "Verwacht raw binary body, geen JSON");
    // The refusal comes before a session folder is made.
    EXPECT_FALSE(fs::exists(sessions / "serve-json"));

    // The server must end by itself after SIGTERM, within the time allowed.
    ASSERT_EQ(::kill(static_cast<pid_t>(served.child.pid()), SIGTERM), 0);
    EXPECT_TRUE(served.child.wait_for(std::chrono::seconds(60)));
}
