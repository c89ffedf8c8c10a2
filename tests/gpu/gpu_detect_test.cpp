/*
 * Runs GPU detection against made-up file trees, so the machine's own cards play no part. A case
 * lists its cards, fake_root turns them into /sys and pci.ids files, and detect_gpu reads them
 * through the root in its options while a diag capture collects what it prints. The returned
 * record is compared whole, together with one printed line. The CUDA back end is looked up in a
 * separate executable folder, which the last test also checks directly.
 */
#include "gpu/gpu_detect.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace gpu = scribolant::gpu;
namespace fs = std::filesystem;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

namespace {

// Makers start at column zero, devices are indented by one tab and board entries by two. The
// two-tab line under 2504 must not win: the expected name stays the GA106 one. Device 9999 is left
// out, which the unknown device case needs.
const char* kPciIds =
    "# test excerpt\n"
    "10de  NVIDIA Corporation\n"
    "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
    "\t\t1458 4096  GeForce RTX 3060\n"
    "\t1eb8  TU104GL [Tesla T4]\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "1af4  Red Hat, Inc.\n"
    "\t1050  Virtio 1.0 GPU\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "15ad  VMware\n"
    "\t0405  SVGA II Adapter\n"
    "\t0406  Virtual SVGA 3D\n";

struct Card {
    std::string vendor;  // "0x10de"
    std::string device;
    std::string driver;
    // Without a value no mem_info_vram_total file is written, and the expected VRAM is 0.
    std::optional<std::uint64_t> vram_mib;
};

// A /sys tree with the cards (card0, card1, ...), a connector entry, the
// NVIDIA module's version when given, and pci.ids.
fs::path fake_root(const std::vector<Card>& cards, const std::string& nvidia_version = {})
{
    const fs::path root = make_temp_dir("root");
    write_file(root / "usr/share/misc/pci.ids", kPciIds);
    // Made even when there are no cards: the case without adapters expects no controller to be
    // found, so a connector must not count as a card.
    fs::create_directories(root / "sys/class/drm/card0-HDMI-A-1");
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const fs::path device = root / "sys/class/drm" / ("card" + std::to_string(i)) / "device";
        fs::create_directories(device);
        write_file(device / "vendor", cards[i].vendor + "\n");
        write_file(device / "device", cards[i].device + "\n");
        // The link dangles, since nothing creates its target; only its text carries the driver's
        // name.
        fs::create_directory_symlink("../../../bus/pci/drivers/" + cards[i].driver, device / "driver");
        // The file holds bytes: 4000 MiB is written as 4194304000.
        if (cards[i].vram_mib)
            write_file(device / "mem_info_vram_total", std::to_string(*cards[i].vram_mib * 1048576) + "\n");
    }
    if (!nvidia_version.empty())
        write_file(root / "sys/module/nvidia/version", nvidia_version + "\n");
    return root;
}

// An executable folder with the CUDA back end installed.
fs::path exe_with_backend()
{
    const fs::path exe = make_temp_dir("exe");
    // The file is no loadable library, so detection has to go by its presence alone.
    write_file(exe / "bin/engines/cuda/libggml-cuda.so", "x");
    return exe;
}

const Card kIntel{"0x8086", "0x3e92", "i915", std::nullopt};
const Card kNvidia{"0x10de", "0x2504", "nvidia", std::nullopt};

} // namespace

TEST(GpuDetection, AdaptersFromTheKernel)
{
    struct Case {
        std::string name;
        std::vector<Card> cards;
        std::string nvidia_version;
        gpu::GpuInfo expected;
        std::string line;  // one line that must be printed
    };
    // The back end flag is fixed at true because the cases share one executable folder that has
    // the back end.
    auto record = [](std::string name, gpu::GpuVendor vendor, std::uint64_t vram, std::string driver, bool capable,
                     std::int32_t ngl) {
        gpu::GpuInfo info;
        info.detected = true;
        info.name = std::move(name);
        info.vendor = vendor;
        info.vram_mb = vram;
        info.driver_version = std::move(driver);
        info.cuda_capable = capable;
        info.recommended_ngl = ngl;
        info.cuda_dll_available = true;
        return info;
    };
    const std::string rtx = "GA106 [GeForce RTX 3060 Lite Hash Rate]";
    // The rows sit on both sides of the limits. With a capable driver, 4000 MB gives a
    // recommended_ngl of 99, 3999 and 2048 give 20, and 2047 gives -1. Driver 525.60.13 equals the
    // minimum and passes; 525.60.12 fails and gives -1 despite 8192 MB. The NVIDIA card wins over
    // an Intel card listed before it, and of two NVIDIA cards the first is taken.
    const std::vector<Case> cases = {
        {"no adapters", {}, "", gpu::cpu_only_gpu_info(), "[GPU] No video controllers found"},
        {"only virtual", {{"0x1af4", "0x1050", "virtio_gpu", std::nullopt}, {"0x15ad", "0x0405", "vmwgfx", std::nullopt}},
         "", gpu::cpu_only_gpu_info(), "[GPU] No suitable GPU found (all virtual/basic)"},
        {"a virtual name is skipped", {{"0x15ad", "0x0406", "other", std::nullopt}}, "", gpu::cpu_only_gpu_info(),
         "[GPU] No suitable GPU found (all virtual/basic)"},
        {"intel before nvidia", {kIntel, {"0x10de", "0x2504", "nvidia", 4000}}, "535.104.05",
         record(rtx, gpu::GpuVendor::Nvidia, 4000, "535.104.05", true, 99),
         "[GPU] Driver version: 535.104.05 (CUDA 12.x minimum: 525.60.13, capable: true)"},
        {"first of two nvidia", {{"0x10de", "0x1eb8", "nvidia", 16384}, kNvidia}, "525.60.13",
         record("TU104GL [Tesla T4]", gpu::GpuVendor::Nvidia, 16384, "525.60.13", true, 99), "[GPU] Selected GPU: TU104GL [Tesla T4]"},
        {"3999", {{"0x10de", "0x2504", "nvidia", 3999}}, "550.54.14",
         record(rtx, gpu::GpuVendor::Nvidia, 3999, "550.54.14", true, 20), "[GPU]   Recommended NGL: 20"},
        {"2048", {{"0x10de", "0x2504", "nvidia", 2048}}, "550.54", record(rtx, gpu::GpuVendor::Nvidia, 2048, "550.54", true, 20),
         "[GPU]   VRAM: 2048 MB"},
        {"2047", {{"0x10de", "0x2504", "nvidia", 2047}}, "550.54.14",
         record(rtx, gpu::GpuVendor::Nvidia, 2047, "550.54.14", true, -1), "[GPU]   Recommended NGL: -1"},
        {"old driver", {{"0x10de", "0x2504", "nvidia", 8192}}, "525.60.12",
         record(rtx, gpu::GpuVendor::Nvidia, 8192, "525.60.12", false, -1),
         "[GPU] Driver version: 525.60.12 (CUDA 12.x minimum: 525.60.13, capable: false)"},
        {"unreadable driver", {kNvidia}, "", record(rtx, gpu::GpuVendor::Nvidia, 0, "", false, -1),
         "[GPU] Cannot parse driver version '' (expected a.b or a.b.c)"},
        {"amd", {{"0x1002", "0x73bf", "amdgpu", 16368}}, "535.104.05",
         record("Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", gpu::GpuVendor::Amd, 16368, "", false, -1),
         "[GPU]   CUDA capable: false"},
        {"intel is intel", {kIntel}, "", record("CoffeeLake-S GT2 [UHD Graphics 630]", gpu::GpuVendor::Intel, 0, "", false, -1),
         "[GPU]   Vendor string: Intel Corporation"},
        {"unknown device", {{"0x10de", "0x9999", "nvidia", std::nullopt}}, "535.104.05",
         record("", gpu::GpuVendor::Nvidia, 0, "535.104.05", true, -1), "[GPU]   [0] ? (NVIDIA Corporation)"},
    };
    const fs::path exe = exe_with_backend();
    for (const Case& c : cases) {
        // A fresh capture for each case keeps a line printed by an earlier one from satisfying
        // this one.
        scribolant::diag::Capture capture;
        gpu::DetectOptions options;
        options.root = fake_root(c.cards, c.nvidia_version);
        options.exe_dir = exe;
        EXPECT_EQ(gpu::detect_gpu(options), c.expected) << c.name;
        EXPECT_TRUE(capture.contains(c.line)) << c.name << ": " << c.line;
    }
}

TEST(GpuDetection, NoPciIdsStillFindsTheMaker)
{
    gpu::DetectOptions options;
    options.root = fake_root({kIntel, kNvidia}, "535.104.05");
    // With the names gone, the maker has to come from the card's own files.
    fs::remove(options.root / "usr/share/misc/pci.ids");
    options.exe_dir = make_temp_dir("exe");
    scribolant::diag::Capture capture;
    const gpu::GpuInfo info = gpu::detect_gpu(options);
    EXPECT_EQ(info.vendor, gpu::GpuVendor::Nvidia);
    EXPECT_TRUE(info.cuda_capable);
    EXPECT_FALSE(info.cuda_dll_available);
    // Neither card has a VRAM size, so a capable driver alone does not raise this above -1.
    EXPECT_EQ(info.recommended_ngl, -1);
}

// Only the executable's own folder counts: a back end below the working
// folder says nothing about what this executable can start.
TEST(GpuDetection, BackEndIsLookedForBelowTheExecutableOnly)
{
    EXPECT_TRUE(gpu::cuda_dll_available(exe_with_backend()));
    EXPECT_FALSE(gpu::cuda_dll_available(make_temp_dir("exe")));
    const fs::path cwd = exe_with_backend();
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    const bool found = gpu::cuda_dll_available();
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(before);
    EXPECT_FALSE(found);
}
