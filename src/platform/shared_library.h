#pragma once
// Loading a shared library at run time (LoadLibraryExW / GetProcAddress /
// FreeLibrary elsewhere). Only an absolute path is loaded: no search path,
// no environment variable decides which file it is.

#include "common/result.h"

#include <filesystem>
#include <string>

namespace scribolant::platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Fails for a relative path, or with the loader's reason.
    static Result<SharedLibrary, std::string> open(const std::filesystem::path& absolute_path);

    // The exported symbol's address, or nullptr.
    void* symbol(const char* name) const;

    // The file the system actually mapped for the code at `address` (links
    // resolved), as the process's own module list reports it; empty when
    // it is not found there.
    static std::filesystem::path mapped_file_of(const void* address);

    // Unloads now (the destructor does it otherwise).
    void close();

private:
    void* m_handle = nullptr;
};

} // namespace scribolant::platform
