/*
 * Checks the nvidia-smi memory query against shell scripts that take the tool's place. Each test
 * writes a script into a temporary folder, passes that folder in the options and looks at the
 * parsed numbers or the exact Dutch error text. Scripts leave traces in files, such as their
 * arguments or process id, through which the tests see what was really started.
 */
#include "gpu/nvidia_smi.h"

#include "process_gone.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace gpu = scribolant::gpu;
namespace fs = std::filesystem;

namespace {

const std::string kId = "GPU-0123abcd-4567-89ab-cdef-0123456789ab";

// A folder whose nvidia-smi is this script.
fs::path tool_folder(const std::string& body)
{
    const fs::path folder = scribolant::testing::make_temp_dir("bin");
    scribolant::testing::write_file(folder / "nvidia-smi", "#!/bin/sh\n" + body);
    // The owner's execute bit is needed to start the script; the "not executable" case takes it
    // away again.
    fs::permissions(folder / "nvidia-smi", fs::perms::owner_all);
    return folder;
}

} // namespace

TEST(NvidiaSmi, ToolOutputs)
{
    const std::string unreadable = "nvidia-smi uitvoer onleesbaar";
    struct Case {
        std::string name;
        std::string body;
        std::optional<gpu::NvidiaSmiVram> vram;
        std::string error;
    };
    // The output decides, not the exit code: a good line followed by exit 1 still counts. Exactly
    // one non-blank line of three numbers is required, and free memory may not exceed the total,
    // so 5000 of 4096 is refused.
    const std::vector<Case> cases = {
        {"CR LF", "printf '8192, 1024, 7000\\r\\n'\n", gpu::NvidiaSmiVram{8192, 1024, 7000}, ""},
        {"blank lines around", "printf '\\n  \\n+8192,0,8000\\n\\n'\n", gpu::NvidiaSmiVram{8192, 0, 8000}, ""},
        {"line then exit 1", "echo '4096, 2000, 2096'\nexit 1\n", gpu::NvidiaSmiVram{4096, 2000, 2096}, ""},
        {"two lines", "echo '8192, 1024, 7000'\necho '8192, 1024, 7000'\n", std::nullopt, unreadable},
        {"two fields", "echo '8192, 1024'\n", std::nullopt, unreadable},
        {"N/A", "echo '8192, [N/A], 7000'\n", std::nullopt, unreadable},
        {"all zero", "echo '0, 0, 0'\n", std::nullopt, unreadable},
        {"free above total", "echo '4096, 0, 5000'\n", std::nullopt, unreadable},
        {"nothing", "exit 1\n", std::nullopt, unreadable},
        {"not executable", "", std::nullopt, "nvidia-smi start mislukt"},
    };
    for (const Case& c : cases) {
        const fs::path folder = tool_folder(c.body);
        // An empty body marks the case where the file exists but cannot be started, which has a
        // different error from a missing tool.
        if (c.body.empty())
            fs::permissions(folder / "nvidia-smi", fs::perms::owner_read | fs::perms::owner_write);
        gpu::NvidiaSmiOptions options;
        options.folder = folder;
        auto got = gpu::query_nvidia_smi_vram(kId, options);
        if (c.vram) {
            // Must be an ASSERT, since the next line dereferences the result. The error is read
            // only when the check fails.
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, *c.vram) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(NvidiaSmi, AskedForExactlyOneDeviceByItsIdentifier)
{
    const fs::path args = scribolant::testing::make_temp_dir("args") / "args";
    gpu::NvidiaSmiOptions options;
    // Writes each argument on its own line, so the comparison also proves how the arguments were
    // split. The script appends, so a second start would show up as repeated lines.
    options.folder = tool_folder("for a in \"$@\"; do echo \"$a\" >> " + args.string() + "; done\necho '8192, 1, 2'\n");
    ASSERT_TRUE(gpu::query_nvidia_smi_vram(kId, options));
    EXPECT_EQ(scribolant::testing::read_file(args),
              "--id=" + kId + "\n--query-gpu=memory.total,memory.used,memory.free\n--format=csv,noheader,nounits\n");
}

TEST(NvidiaSmi, RefusalsBeforeAnyProcess)
{
    const fs::path marker = scribolant::testing::make_temp_dir("marker") / "started";
    gpu::NvidiaSmiOptions options;
    // Any start of the tool would create the marker file, so its absence shows that both malformed
    // identifiers were refused first.
    options.folder = tool_folder("touch " + marker.string() + "\n");
    EXPECT_EQ(gpu::query_nvidia_smi_vram("GPU-123", options).error(), "ongeldige gpu-uuid");
    EXPECT_EQ(gpu::query_nvidia_smi_vram(kId + " --help", options).error(), "ongeldige gpu-uuid");
    EXPECT_FALSE(fs::exists(marker));
    options.folder = scribolant::testing::make_temp_dir("empty");
    EXPECT_EQ(gpu::query_nvidia_smi_vram(kId, options).error(), "nvidia-smi ontbreekt");
}

TEST(NvidiaSmi, HangingToolIsKilled)
{
    const fs::path pid_file = scribolant::testing::make_temp_dir("pid") / "pid";
    gpu::NvidiaSmiOptions options;
    // exec lets sleep take over the shell's process id, so the id in the file belongs to the
    // process that hangs.
    options.folder = tool_folder("echo $$ > " + pid_file.string() + "\nexec sleep 600\n");
    options.limit = std::chrono::seconds(2);
    EXPECT_EQ(gpu::query_nvidia_smi_vram(kId, options).error(), "nvidia-smi time-out");
    const std::string pid = scribolant::testing::read_file(pid_file);
    // With an empty id, process_gone would read the system-wide /proc/stat and poll until its
    // limit.
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(process_gone(pid));
}
