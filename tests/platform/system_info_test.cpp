/*
 * Checks what is reported about memory, processor, system version and disks by running the readers
 * on small made-up directory trees. A test describes a tree as a list of files, fake_root() writes
 * it to a new temporary folder, and the reader under test takes that folder in place of "/". The
 * expected values therefore do not depend on the machine, and a file left out of the list plays
 * the part of one the system does not offer. A few checks without a root use the real machine and
 * ask only for a plausible answer.
 */
#include "platform/system_info.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant::platform;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

namespace {

// The path must be relative: joining an absolute one to the root would discard the root and point
// at the real system.
struct FakeFile {
    std::string path;  // below the fake root
    std::string text;
};

// Each call makes its own folder, so no file from an earlier case can leak into the next.
fs::path fake_root(const std::vector<FakeFile>& files)
{
    fs::path root = make_temp_dir("root");
    for (const auto& f : files)
        write_file(root / f.path, f.text);
    return root;
}

// The size is hexadecimal without a 0x prefix: "8000000" is 134,217,728 bytes, or 128 MiB. A count
// of 0 gives a tree that states the block size but has no blocks.
std::vector<FakeFile> memory_blocks(int count, const std::string& block_size_hex)
{
    std::vector<FakeFile> files{{"sys/devices/system/memory/block_size_bytes", block_size_hex + "\n"}};
    for (int i = 0; i < count; ++i)
        files.push_back({"sys/devices/system/memory/memory" + std::to_string(i) + "/online", "1\n"});
    return files;
}

} // namespace

TEST(SystemInfo, InstalledRam)
{
    struct Case {
        const char* name;
        std::vector<FakeFile> files;
        std::optional<RamDetection> expected;
        const char* line;
    };
    // 128 MiB blocks: 128 blocks are 16 GiB exactly; one more rounds up.
    std::vector<FakeFile> with_meminfo = memory_blocks(0, "8000000");
    // With no blocks to add up, the reader has to fall back to MemTotal even though the block size
    // is readable.
    with_meminfo.push_back({"proc/meminfo", "MemTotal:       16601562 kB\nMemFree: 1 kB\n"});
    // 129 blocks of 128 MiB are 16,512 MiB, or 16.125 GiB, which rounds up to 17. The flag is true
    // only for the block count; a figure from MemTotal is marked as not being the installed
    // amount.
    const std::vector<Case> cases = {
        {"16 GiB of blocks", memory_blocks(128, "8000000"), RamDetection{16, true},
         "[Platform] RAM detected via /sys/devices/system/memory: 16777216 KB = 16 GB (rounded up)"},
        {"one block more", memory_blocks(129, "8000000"), RamDetection{17, true}, "= 17 GB (rounded up)"},
        // 17,000,000,000 bytes (16601562.5 KiB, given in whole KiB) is 15.83 GiB.
        {"fallback to MemTotal", with_meminfo, RamDetection{16, false},
         "[Platform] RAM detected via /proc/meminfo: 16999999488 bytes = 16 GB (rounded up)"},
        {"nothing readable", {}, std::nullopt, "trying fallback..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the reader runs, and anew for each case, so the line that names the source
        // must come from this call.
        scribolant::diag::Capture lines;
        auto ram = detect_installed_ram(fake_root(c.files));
        if (c.expected) {
            ASSERT_TRUE(ram) << ram.error();
            EXPECT_EQ(ram->gb, c.expected->gb);
            EXPECT_EQ(ram->installed_known, c.expected->installed_known);
        } else {
            ASSERT_FALSE(ram);
            EXPECT_EQ(ram.error(), "Failed to query system memory");
        }
        EXPECT_TRUE(lines.contains(c.line));
    }
}

TEST(SystemInfo, AvailableMemoryInMiB)
{
    // 8,389,631 kB is 1 kB short of 8,193 MiB, so 8,192 shows that the division rounds down. A
    // missing or garbled value gives no answer rather than 0, which would read as a machine
    // without free memory.
    const struct {
        const char* name;
        std::vector<FakeFile> files;
        std::optional<std::uint64_t> mib;
    } cases[] = {
        {"rounded down", {{"proc/meminfo", "MemTotal: 16601562 kB\nMemFree: 1 kB\nMemAvailable:    8389631 kB\n"}}, 8192},
        {"no such line", {{"proc/meminfo", "MemTotal: 16601562 kB\n"}}, std::nullopt},
        {"garbled value", {{"proc/meminfo", "MemAvailable: lots kB\n"}}, std::nullopt},
        {"no file", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(available_memory_mib(fake_root(c.files)), c.mib);
    }
    EXPECT_TRUE(available_memory_mib().has_value());
    // The fallback 0 makes a missing processor count fail the comparison.
    EXPECT_GE(available_processors().value_or(0), 1u);
}

TEST(SystemInfo, CpuNameAndPhysicalCores)
{
    // Processors 0 and 2 share package 0, core 0, and processors 1 and 3 share package 0, core 1.
    // Counting distinct pairs gives 2 cores for 4 threads. The extra spaces around the first model
    // name must be trimmed away.
    const std::string two_cores_four_threads =
        "processor\t: 0\nmodel name\t:  Intel(R) Core(TM) i5  \nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i5\nphysical id\t: 0\ncore id\t: 1\n\n"
        "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i5\nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 3\nmodel name\t: Intel(R) Core(TM) i5\nphysical id\t: 0\ncore id\t: 1\n";
    std::vector<FakeFile> sys_topology;
    // Two packages with cores 0 and 1 each, hyper-threaded: 4 physical cores.
    for (int cpu = 0; cpu < 8; ++cpu) {
        std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        // The package is cpu / 4 and the core cpu % 2, so cpu 5 is package 1, core 1. Core numbers
        // repeat in each package; counting them without the package would give 2 instead of 4.
        sys_topology.push_back({dir + "physical_package_id", std::to_string(cpu / 4) + "\n"});
        sys_topology.push_back({dir + "core_id", std::to_string(cpu % 2) + "\n"});
    }
    // This folder name also starts with "cpu" but has no number after it, so it must not be taken
    // for a processor.
    sys_topology.push_back({"sys/devices/system/cpu/cpufreq/policy0", ""});

    struct Case {
        const char* name;
        std::vector<FakeFile> files;
        std::optional<std::string> cpu_name;
        std::optional<std::uint32_t> cores;
    };
    // A model name of only spaces counts as absent, and a processor entry without core data gives
    // no count instead of 0.
    const std::vector<Case> cases = {
        {"cpuinfo only", {{"proc/cpuinfo", two_cores_four_threads}}, "Intel(R) Core(TM) i5", 2u},
        {"sys topology wins", sys_topology, std::nullopt, 4u},
        {"no core entries", {{"proc/cpuinfo", "processor\t: 0\nmodel name\t:   \n"}}, std::nullopt, std::nullopt},
        {"nothing", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = fake_root(c.files);
        EXPECT_EQ(read_cpu_name(root), c.cpu_name);
        EXPECT_EQ(count_physical_cores(root), c.cores);
    }
}

TEST(SystemInfo, VersionTextAndArchitecture)
{
    struct Case {
        const char* name;
        std::vector<FakeFile> files;
        std::string starts_with;
    };
    // PRETTY_NAME is preferred over NAME, then NAME and VERSION are joined, then plain "Linux" is
    // used. Double, single and absent quotes all give the bare text.
    const std::vector<Case> cases = {
        {"pretty name", {{"etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"}},
         "Debian GNU/Linux 12 (bookworm) (Linux "},
        {"name and version", {{"etc/os-release", "NAME=Fedora\nVERSION='40'\n"}}, "Fedora 40 (Linux "},
        {"usr/lib fallback", {{"usr/lib/os-release", "PRETTY_NAME=Arch Linux\n"}}, "Arch Linux (Linux "},
        {"nothing", {}, "Linux (Linux "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string version = read_windows_version(fake_root(c.files));
        // The part after "(Linux " differs per machine, so only the start and the closing bracket
        // are compared.
        EXPECT_EQ(version.rfind(c.starts_with, 0), 0u) << version;
        EXPECT_EQ(version.back(), ')');
    }
    EXPECT_FALSE(read_windows_build_number().has_value());

    struct Arch {
        const char* machine;
        const char* expected;  // nullptr: error
    };
    // An unknown machine name is an error that repeats the name, not a guess at the nearest known
    // architecture.
    for (const auto& a : std::vector<Arch>{{"x86_64", "x64"}, {"i686", "x86"}, {"aarch64", "ARM64"}, {"riscv64", nullptr}}) {
        SCOPED_TRACE(a.machine);
        auto arch = processor_architecture_from_machine(a.machine);
        if (a.expected) {
            ASSERT_TRUE(arch);
            EXPECT_EQ(*arch, a.expected);
        } else {
            ASSERT_FALSE(arch);
            EXPECT_EQ(arch.error(), std::string("Unrecognized processor architecture: ") + a.machine);
        }
    }
    EXPECT_TRUE(processor_architecture());
}

TEST(SystemInfo, DiskFreeAndFileIdentity)
{
    fs::path dir = make_temp_dir();
    struct Case {
        fs::path path;
        std::string root;
    };
    // The root is the first component of the path as given, "/" for an absolute one. The first row
    // shows that a file need not exist yet, so space can be checked before anything is written.
    const std::vector<Case> cases = {
        {dir / "not" / "yet" / "there.wav", "/"},
        {dir, "/"},
        {"relative/x.wav", "relative"},
        {".", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto free = disk_free_bytes(c.path);
        ASSERT_TRUE(free) << free.error();
        EXPECT_EQ(free->root, c.root);
        EXPECT_GT(free->free_gb, 0.0);
    }
    auto empty = disk_free_bytes("");
    ASSERT_FALSE(empty);
    // An empty path has no root to name, so the message shows '?' in its place.
    EXPECT_NE(empty.error().find("'?'"), std::string::npos) << empty.error();

    write_file(dir / "model.bin", "weights");
    auto first = file_identity(dir / "model.bin");
    ASSERT_TRUE(first);
    EXPECT_EQ(file_identity(dir / "model.bin"), first);
    // Replacing the file (a new inode) changes the identity.
    write_file(dir / "model.new", "weights");
    // The new file was created while the old one still existed, so the two cannot share an inode
    // number; deleting first might have handed the same number out again. Name and contents stay
    // equal, so only the identity tells them apart.
    fs::rename(dir / "model.new", dir / "model.bin");
    auto second = file_identity(dir / "model.bin");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_GT(first->change_time, 116444736000000000);  // after 1970 in 1601-based ticks
    EXPECT_FALSE(file_identity(dir / "absent"));
}
