#pragma once
// Counted pointer to one shared object; the count is the only synchronised state.
#include <atomic>
#include <stdexcept>

#include "imgt/formatter.h"

namespace imgt {

template <typename T>
class Ptr {
public:
    Ptr() noexcept = default;

    // Takes o over with a count of 1; a null o leaves the pointer empty. If the count
    // cannot be allocated, o is deleted and the allocation failure passed on.
    explicit Ptr(T* o) : obj(o)
    {
        if (!o)
            return;
        try {
            refCountPtr = new std::atomic<int>(1);
        } catch (...) {
            delete o;
            obj = nullptr;
            throw;
        }
    }

    Ptr(const Ptr& p) noexcept : obj(p.obj), refCountPtr(p.refCountPtr)
    {
        if (refCountPtr)
            refCountPtr->fetch_add(1, std::memory_order_relaxed);
    }

    Ptr& operator=(const Ptr& p) noexcept
    {
        Ptr tmp(p);
        swap(tmp);
        return *this;
    }

    ~Ptr() { release(); }

    // Gives up this reference; the last one deletes the object and the count.
    void release() noexcept
    {
        if (refCountPtr && refCountPtr->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete obj;
            delete refCountPtr;
        }
        obj = nullptr;
        refCountPtr = nullptr;
    }

    void swap(Ptr& p) noexcept
    {
        T* o = obj;
        obj = p.obj;
        p.obj = o;
        std::atomic<int>* c = refCountPtr;
        refCountPtr = p.refCountPtr;
        p.refCountPtr = c;
    }

    T* operator->()
    {
        check();
        return obj;
    }
    const T* operator->() const
    {
        check();
        return obj;
    }

    T* get() const noexcept { return obj; }
    bool empty() const noexcept { return obj == nullptr; }
    // Number of holders; 0 for an empty pointer. A snapshot only.
    int useCount() const noexcept { return refCountPtr ? refCountPtr->load(std::memory_order_relaxed) : 0; }

private:
    void check() const
    {
        IMGT_CHECK(refCountPtr != 0 && obj != 0, std::runtime_error, "Illegal");
    }

    T* obj = nullptr;
    std::atomic<int>* refCountPtr = nullptr;
};

} // namespace imgt
