#pragma once
// Tables of maps whose result depends on the pixel value alone. Over 8- and 16-bit integer
// pixels, the map computed once for every value of the type and looked up per pixel gives the
// same pixels as the map per pixel; a load replaces the floating-point work of each pixel.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace imgt::detail {

template <typename S>
inline constexpr bool kTabulable = std::is_integral_v<S> && !std::is_same_v<S, bool> && sizeof(S) <= 2;

// Entries of a table over S: one per value.
template <typename S>
inline constexpr std::size_t kValueCount = std::size_t(1) << (8 * sizeof(S));

// Entry of v in a table over S; signed values by their bit pattern.
template <typename S>
inline std::size_t valueIndex(S v)
{
    return static_cast<std::make_unsigned_t<S>>(v);
}

// A table pays once a region holds as many pixels as the table has entries.
template <typename S>
inline bool tableWorthIt(std::int64_t pixels)
{
    return static_cast<std::uint64_t>(pixels) >= kValueCount<S>;
}

// Entry valueIndex(v) holds f(v) for every value v of S.
template <typename T, typename S, typename F>
std::vector<T> valueTable(F f)
{
    std::vector<T> table(kValueCount<S>);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = f(static_cast<S>(static_cast<std::make_unsigned_t<S>>(i)));
    return table;
}

// d[i] = table[s[i]] for n pixels; d may be s. The loads of a group come before its stores, so
// in place no load waits on a store.
template <typename S, typename T>
inline void mapRun(const T* table, const S* s, T* d, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const T a = table[valueIndex(s[i])];
        const T b = table[valueIndex(s[i + 1])];
        const T c = table[valueIndex(s[i + 2])];
        const T e = table[valueIndex(s[i + 3])];
        d[i] = a;
        d[i + 1] = b;
        d[i + 2] = c;
        d[i + 3] = e;
    }
    for (; i < n; ++i)
        d[i] = table[valueIndex(s[i])];
}

// For the in-place walks, which hand over one run at a time: the table is made once the walk has
// seen as many pixels as the table has entries, so short walks keep the map per pixel.
class RunTable {
public:
    template <typename P, typename F>
    void run(P* p, std::int64_t n, F map)
    {
        static_assert(kTabulable<P>, "8- and 16-bit integer pixels only");
        using U = std::make_unsigned_t<P>;
        if (m_table.empty()) {
            m_seen += n;
            if (!tableWorthIt<P>(m_seen)) {
                for (std::int64_t i = 0; i < n; ++i)
                    p[i] = map(p[i]);
                return;
            }
            m_table = valueTable<std::uint16_t, P>([&](P v) { return static_cast<U>(map(v)); });
        }
        if constexpr (sizeof(P) == 2) {
            mapRun(m_table.data(), reinterpret_cast<std::uint16_t*>(p), reinterpret_cast<std::uint16_t*>(p), n);
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                p[i] = static_cast<P>(m_table[valueIndex(p[i])]);
        }
    }

    // f(p[i]) for n pixels of an in-place functor: through the table when tabulate holds and the
    // pixels fit one, else per pixel.
    template <bool tabulate, typename P, typename F>
    void runInPlace(P* p, std::int64_t n, const F& f)
    {
        if constexpr (tabulate && kTabulable<P>) {
            run(p, n, [&f](P v) {
                f(v);
                return v;
            });
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                f(p[i]);
        }
    }

private:
    std::int64_t m_seen = 0;
    std::vector<std::uint16_t> m_table; // the results' bit patterns
};

} // namespace imgt::detail
