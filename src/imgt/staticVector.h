#pragma once
// Fixed-capacity vector with a median; the elements live in the object.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include "imgt/formatter.h"

namespace imgt {

template <typename T, std::size_t N>
struct StaticVector {
    T data[N];
    std::size_t size = 0; // elements in use, 0 .. N

    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }

    // Only size changes; elements are neither cleared nor initialised.
    void resize(std::size_t newSize)
    {
        IMGT_CHECK(newSize <= N, std::invalid_argument, "Too big new size: " << newSize << ",  capasity: " << N);
        size = newSize;
    }

    // Sorts the elements in use (they stay sorted) and returns the middle one, or for an
    // even size the mean of the two middle ones rounded down. An empty vector has no
    // median: std::out_of_range.
    T calculateMedian()
    {
        IMGT_CHECK(size > 0 && size <= N, std::out_of_range, "No median of size: " << size);
        if constexpr (std::is_arithmetic_v<T> && N >= 8) {
            if (size == 8)
                sort8();
            else
                std::sort(data, data + size);
        } else {
            std::sort(data, data + size);
        }
        const std::size_t mid = size / 2;
        if (size % 2 != 0)
            return data[mid];
        if constexpr (std::is_integral_v<T>)
            return static_cast<T>((static_cast<long long>(data[mid - 1]) + static_cast<long long>(data[mid])) >> 1);
        else
            return static_cast<T>((data[mid - 1] + data[mid]) / 2);
    }

private:
    // The first eight elements sorted by a network of 19 exchanges, without branches (the full
    // neighbourhood of a pixel, the common case of the peak repairs).
    void sort8()
    {
        T a0 = data[0], a1 = data[1], a2 = data[2], a3 = data[3], a4 = data[4], a5 = data[5], a6 = data[6],
          a7 = data[7];
        const auto ce = [](T& lo, T& hi) {
            const T l = std::min(lo, hi);
            hi = std::max(lo, hi);
            lo = l;
        };
        ce(a0, a2), ce(a1, a3), ce(a4, a6), ce(a5, a7);
        ce(a0, a4), ce(a1, a5), ce(a2, a6), ce(a3, a7);
        ce(a0, a1), ce(a2, a3), ce(a4, a5), ce(a6, a7);
        ce(a2, a4), ce(a3, a5);
        ce(a1, a4), ce(a3, a6);
        ce(a1, a2), ce(a3, a4), ce(a5, a6);
        data[0] = a0, data[1] = a1, data[2] = a2, data[3] = a3, data[4] = a4, data[5] = a5, data[6] = a6,
        data[7] = a7;
    }
};

} // namespace imgt
