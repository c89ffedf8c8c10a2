// The executable's probe modes over the scripted driver stand-in: the same
// code as the application's child modes, with the driver's folder fixed when
// this program is built (FAKE_DRIVER_DIR).

#include "gpu/gpu_probe.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    namespace gpu = scribolant::gpu;
    const std::vector<std::string> args(argv, argv + argc);
    const gpu::DriverLocation driver{FAKE_DRIVER_DIR, FAKE_DRIVER_DIR "/libcuda.so.1"};
    const gpu::ProbeChildMode mode = gpu::parse_gpu_probe_args(args);
    switch (mode.kind) {
    case gpu::ProbeChildKind::ProbeChild:
        gpu::run_gpu_probe_child(driver);
        return 0;
    case gpu::ProbeChildKind::VerifyChild:
        gpu::run_gpu_verify_child(mode.gpu_id, driver);
        return 0;
    case gpu::ProbeChildKind::RunApplication:
        break;
    }
    return 2;
}
