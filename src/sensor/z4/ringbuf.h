#pragma once
// Fixed ring of the latest stream words: a full ring drops its oldest word on every write.
#include <cstring>
#include <new>

namespace vexil::sensor::z4 {

template <typename T>
class Ringbuf {
public:
    Ringbuf() = default;
    Ringbuf(const Ringbuf&) = delete;
    Ringbuf& operator=(const Ringbuf&) = delete;
    virtual ~Ringbuf() { delete[] m_data; }

    // Room for n words (n + 1 zeroed slots), both positions 0; n = 0 leaves no storage.
    // -1 when the storage cannot be had (m_slots is then 0), else 0.
    int init(int n)
    {
        delete[] m_data;
        m_data = nullptr;
        m_slots = 0;
        m_readPos = 0;
        m_writePos = 0;
        if (n == 0)
            return 0;
        if (n < 0 || n == 0x7fffffff)
            return -1;
        m_data = new (std::nothrow) T[static_cast<unsigned>(n) + 1]();
        if (!m_data)
            return -1;
        m_slots = n + 1;
        return 0;
    }

    int size() const
    {
        const int d = m_writePos - m_readPos;
        return d < 0 ? d + m_slots : d;
    }
    int capacity() const { return m_slots > 0 ? m_slots - 1 : 0; }
    bool empty() const { return m_readPos == m_writePos; }

    // A ring without storage takes nothing.
    void push(T v)
    {
        if (!m_data)
            return;
        m_data[m_writePos] = v;
        if (++m_writePos == m_slots)
            m_writePos = 0;
        if (m_writePos == m_readPos && ++m_readPos == m_slots)
            m_readPos = 0;
    }
    // Slots from the write position to the end of the storage, where writeSlot() points; commit(n)
    // then takes n words written there (n <= writeRoom()) as n pushes would.
    int writeRoom() const { return m_slots - m_writePos; }
    T* writeSlot() { return m_data + m_writePos; }
    void commit(int n)
    {
        if (n <= 0)
            return;
        const long long grown = static_cast<long long>(size()) + n;
        m_writePos += n;
        if (m_writePos == m_slots)
            m_writePos = 0;
        if (grown > m_slots - 1)
            m_readPos = m_writePos + 1 == m_slots ? 0 : m_writePos + 1;
    }
    // Slot p moved by d (|d| < m_slots), wrapped into the ring.
    int wrap(int p, int d) const
    {
        p += d;
        if (p >= m_slots)
            p -= m_slots;
        else if (p < 0)
            p += m_slots;
        return p;
    }
    // Drops the n oldest words (n <= size()).
    void drop(int n) { m_readPos = wrap(m_readPos, n); }
    void clear() { m_readPos = m_writePos; }

    const T* data() const { return m_data; }
    int slots() const { return m_slots; }
    int readPos() const { return m_readPos; }
    int writePos() const { return m_writePos; }
    T at(int slot) const { return m_data[slot]; }

private:
    T* m_data = nullptr;
    int m_slots = 0;
    int m_readPos = 0;
    int m_writePos = 0;
};

} // namespace vexil::sensor::z4
