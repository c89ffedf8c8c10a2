/*
 * Owns one dlopen handle and can tell which file an address of this process was mapped from. An
 * object holds either a live handle or null, and moves transfer the handle, so each one is closed
 * once. The lookup by address needs no handle; it reads the kernel's own list of mappings.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

namespace scribolant::platform {

SharedLibrary::~SharedLibrary() { close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept
{
    if (this != &other) {
        // The library held so far must be released before its handle is overwritten, or it would
        // stay loaded.
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

Result<SharedLibrary, std::string> SharedLibrary::open(const std::filesystem::path& absolute_path)
{
    if (!absolute_path.is_absolute())
        return Err("not an absolute path: " + absolute_path.string());
    // RTLD_LOCAL: the library's symbols serve only this handle.
    void* handle = ::dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so it is fetched once and kept.
        const char* why = ::dlerror();
        return Err(std::string(why ? why : "dlopen failed"));
    }
    SharedLibrary library;
    library.m_handle = handle;
    return library;
}

void* SharedLibrary::symbol(const char* name) const
{
    if (!m_handle)
        return nullptr;
    return ::dlsym(m_handle, name);
}

std::filesystem::path SharedLibrary::mapped_file_of(const void* address)
{
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        if (!(fields >> range >> perms >> offset >> dev >> inode))
            continue;
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos)
            continue;
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        try {
            low = std::stoull(range.substr(0, dash), nullptr, 16);
            high = std::stoull(range.substr(dash + 1), nullptr, 16);
        } catch (...) {
            continue;
        }
        // The upper bound is exclusive: in 1000-3000, address 2fff matches and 3000 belongs to the
        // next mapping.
        if (target < low || target >= high)
            continue;
        std::string path;
        std::getline(fields, path);
        // The inode is followed by padding, then the path, which may itself contain spaces.
        // Anonymous mappings have no path, and names such as [heap] are not files; both give an
        // empty result.
        path.erase(0, path.find_first_not_of(' '));
        if (path.empty() || path[0] != '/')
            return {};
        return path;
    }
    return {};
}

void SharedLibrary::close()
{
    if (m_handle)
        ::dlclose(std::exchange(m_handle, nullptr));
}

} // namespace scribolant::platform
