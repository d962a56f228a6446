// The global operator new and delete of a test executable, with the refusal of BigAllocFailure. Every
// form that allocates or frees through malloc is replaced together, so that no block crosses between
// this allocator and the runtime's (a sanitizer's included).
#include "support/BigAllocFailure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_minBytes{0}; // 0: nothing is refused
std::atomic<int> g_allowed{0};
std::atomic<int> g_requests{0};
std::atomic<int> g_refused{0};

bool refuse(std::size_t n)
{
    const std::size_t min = g_minBytes.load(std::memory_order_relaxed);
    if (min == 0 || n < min)
        return false;
    g_requests.fetch_add(1);
    if (g_allowed.fetch_sub(1) > 0)
        return false;
    g_refused.fetch_add(1);
    return true;
}

void* allocate(std::size_t n)
{
    if (refuse(n))
        throw std::bad_alloc();
    // A block beyond any machine's memory fails as the system's malloc fails it; a sanitizer's
    // allocator would end the process instead.
    if (n > (std::size_t{1} << 40))
        throw std::bad_alloc();
    if (n == 0)
        n = 1;
    for (;;) {
        if (void* p = std::malloc(n))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* allocateNoThrow(std::size_t n) noexcept
{
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

namespace vexil::test {

BigAllocFailure::BigAllocFailure(std::size_t minBytes, int allowed)
{
    g_requests = 0;
    g_refused = 0;
    g_allowed = allowed;
    g_minBytes = minBytes > 0 ? minBytes : 1;
}

BigAllocFailure::~BigAllocFailure() { g_minBytes = 0; }

int BigAllocFailure::requests() const { return g_requests.load(); }

int BigAllocFailure::refused() const { return g_refused.load(); }

} // namespace vexil::test

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
