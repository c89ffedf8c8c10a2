#pragma once
// The few CUDA driver entry points the probe children call, declared here
// from the driver API's public reference (we ship no CUDA header). Every
// call returns the driver's status code, 0 meaning success.

#include <cstddef>

namespace scribolant::gpu::cuda {

using CUresult = int;
using CUdevice = int;
using CUcontext = struct CUctx_st*;
using CUdeviceptr = unsigned long long;
struct CUuuid {
    char bytes[16];
};

// Device attributes read by the probe.
inline constexpr int kAttrComputeMode = 20;
inline constexpr int kAttrComputeCapabilityMajor = 75;
inline constexpr int kAttrComputeCapabilityMinor = 76;

using cuInit_t = CUresult (*)(unsigned int flags);
using cuDriverGetVersion_t = CUresult (*)(int* version);
using cuDeviceGetCount_t = CUresult (*)(int* count);
using cuDeviceGet_t = CUresult (*)(CUdevice* device, int ordinal);
using cuDeviceGetName_t = CUresult (*)(char* name, int length, CUdevice device);
using cuDeviceGetUuid_t = CUresult (*)(CUuuid* uuid, CUdevice device);
using cuDeviceGetAttribute_t = CUresult (*)(int* value, int attribute, CUdevice device);
using cuDeviceTotalMem_t = CUresult (*)(std::size_t* bytes, CUdevice device);
using cuCtxCreate_t = CUresult (*)(CUcontext* context, unsigned int flags, CUdevice device);
using cuMemGetInfo_t = CUresult (*)(std::size_t* free_bytes, std::size_t* total_bytes);
using cuCtxDestroy_t = CUresult (*)(CUcontext context);
using cuMemAlloc_t = CUresult (*)(CUdeviceptr* pointer, std::size_t bytes);
using cuMemFree_t = CUresult (*)(CUdeviceptr pointer);

} // namespace scribolant::gpu::cuda
