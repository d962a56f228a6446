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
        static constexpr unsigned char pairs[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6},
                                                       {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5},
                                                       {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
        for (const auto& p : pairs) {
            const T a = data[p[0]];
            const T b = data[p[1]];
            data[p[0]] = std::min(a, b);
            data[p[1]] = std::max(a, b);
        }
    }
};

} // namespace imgt
