#pragma once
// Heap accounting for a benchmark binary: every allocation of the process
// goes through these replacements; the peak is what the allocator hands out
// (usable size plus its 8-byte chunk header). Include in one source file of
// the binary only: it replaces the global operator new and delete.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> g_heap_now{0};
std::atomic<long long> g_heap_peak{0};

void note_allocation(void* p)
{
    long long now = g_heap_now += static_cast<long long>(malloc_usable_size(p) + 8);
    long long peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void* allocate(std::size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    note_allocation(p);
    return p;
}

void release(void* p)
{
    if (!p)
        return;
    g_heap_now -= static_cast<long long>(malloc_usable_size(p) + 8);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }


namespace {

// Heap held at the worst moment of `work`, beyond what was held before.
template <typename F>
long long heap_peak_during(F&& work)
{
    const long long before = g_heap_now.load();
    g_heap_peak = before;
    work();
    return g_heap_peak.load() - before;
}

} // namespace
