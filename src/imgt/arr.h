#pragma once
// Fixed-size array with a range-checked fill; exactly N elements, nothing else.
#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include "imgt/formatter.h"

namespace imgt {

template <typename T, std::size_t N>
struct Arr {
    T data[N];

    // Elements uninitialised, as in a plain array.
    Arr() = default;
    // The N element values in order.
    template <typename... V, typename = std::enable_if_t<sizeof...(V) == N && N != 0>>
    Arr(V... values) : data{static_cast<T>(values)...}
    {
    }

    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }
    static constexpr std::size_t size() { return N; }

    // Elements begin .. begin + count - 1 take value; a count of 0 does nothing.
    void setRange(std::size_t begin, std::size_t count, const T& value)
    {
        if (count == 0)
            return;
        IMGT_CHECK(begin < N, std::out_of_range, "Begin idx: " << begin << " out of range: " << N);
        // Compared without forming begin + count, which could wrap.
        IMGT_CHECK_AS(count <= N - begin, "end <= N", std::out_of_range,
                      "Array end: " << begin + count << " out of range: " << N);
        for (std::size_t i = begin; i < begin + count; ++i)
            data[i] = value;
    }
};

} // namespace imgt
