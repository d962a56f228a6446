#pragma once
// Half-open value range [begin, end).
#include <vector>

namespace imgt {

template <typename T>
struct RangeT {
    T begin{};
    T end{};

    RangeT() = default;
    RangeT(T b, T e) : begin(b), end(e) {}

    bool operator==(const RangeT& r) const { return begin == r.begin && end == r.end; }
    bool operator!=(const RangeT& r) const { return !(*this == r); }

    bool contains(T v) const { return begin <= v && v < end; }

    // The values inside the range, in their order, repeats kept.
    std::vector<T> getWithin(const std::vector<T>& values) const
    {
        std::vector<T> out;
        for (const T& v : values)
            if (contains(v))
                out.push_back(v);
        return out;
    }
};

} // namespace imgt
