/*
 * Turns frames of tagged parameters into a list of Param and back. The constructor taking bytes
 * parses them into m_params, addParam appends to the same list by hand, and makeMessage writes the
 * whole list into m_buffer, which the object owns. Lookups by id scan the list from the front. The
 * stored m_size is set at construction and does not follow addParam; getMessageSize works the
 * current length out again from the list.
 */
#include "legacy/vhdev/VHHovlandMessage.h"

#include <algorithm>
#include <cstring>

namespace vexil {

namespace {

int32_t readI32(const uint8_t* p)
{
    // Copied as bytes because p need not be aligned: after a kind-3 value of odd length the next
    // header starts at an odd offset.
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void append(std::vector<uint8_t>& out, T v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

} // namespace

CVHHovlandMessage::CVHHovlandMessage() : m_type(-1), m_size(0) {}

CVHHovlandMessage::CVHHovlandMessage(int type) : m_type(type), m_size(8) {}

CVHHovlandMessage::CVHHovlandMessage(int size, const uint8_t* bytes) : m_type(0), m_size(size)
{
    // The null and size tests come first so that readI32 has bytes to read. A rejected frame keeps
    // type 0 and no parameters, while m_size still holds the given size.
    if (!bytes || size < 8 || readI32(bytes) != size)
        return;
    m_type = readI32(bytes + 4);
    // 64-bit offsets: a huge declared length cannot wrap the bound checks.
    long long o = 8;
    while (size - o >= 16) {
        Param p;
        p.id = readI32(bytes + o);
        p.kind = readI32(bytes + o + 4);
        p.length = readI32(bytes + o + 8);
        const uint8_t* v = bytes + o + 12;
        switch (p.kind) {
        case 0:
            p.intValue = readI32(v);
            o += 16;
            break;
        case 1:
            std::memcpy(&p.floatValue, v, sizeof p.floatValue);
            o += 16;
            break;
        case 2:
            // The loop condition covers only 16 bytes, and a double needs 12 + 8. A cut-off value
            // ends the parse, but the parameters read before it stay in the list.
            if (size - o < 20)
                return;
            std::memcpy(&p.doubleValue, v, sizeof p.doubleValue);
            o += 20;
            break;
        case 3:
            if (p.length < 0 || o + 12 + p.length > size)
                return;
            p.data.assign(v, v + p.length);
            o += 12 + static_cast<long long>(p.length);
            break;
        default: o += 12; break;
        }
        m_params.push_back(std::move(p));
    }
}

CVHHovlandMessage::~CVHHovlandMessage() = default;

void CVHHovlandMessage::addParam(int id, int kind, int length, int value)
{
    Param p;
    p.id = id;
    p.kind = kind;
    p.length = length;
    p.intValue = value;
    m_params.push_back(std::move(p));
}

void CVHHovlandMessage::addParam(int id, int kind, int length, float value)
{
    Param p;
    p.id = id;
    p.kind = kind;
    p.length = length;
    p.floatValue = value;
    m_params.push_back(std::move(p));
}

void CVHHovlandMessage::addParam(int id, int kind, int length, double value)
{
    Param p;
    p.id = id;
    p.kind = kind;
    p.length = length;
    p.doubleValue = value;
    m_params.push_back(std::move(p));
}

int CVHHovlandMessage::getMessageSize() const
{
    int size = 8;
    for (const Param& p : m_params)
        size += 12 + p.length;
    return size;
}

const uint8_t* CVHHovlandMessage::getDataPtr(int id) const
{
    for (const Param& p : m_params)
        if (p.id == id && p.kind == 3)
            return p.data.empty() ? nullptr : p.data.data();
    return nullptr;
}

int CVHHovlandMessage::getDataSize(int id) const
{
    for (const Param& p : m_params)
        if (p.id == id && p.kind == 3)
            return static_cast<int>(p.data.size());
    return 0;
}

const uint8_t* CVHHovlandMessage::makeMessage()
{
    m_buffer.clear();
    append<int32_t>(m_buffer, getMessageSize());
    append<int32_t>(m_buffer, m_type);
    for (const Param& p : m_params) {
        append<int32_t>(m_buffer, p.id);
        append<int32_t>(m_buffer, p.kind);
        append<int32_t>(m_buffer, p.length);
        const std::size_t at = m_buffer.size();
        // The value area is zero-filled to the declared length and then receives at most that many
        // bytes: an int with length 8 gives 4 value bytes and 4 zeros, a double with length 4 only
        // its first 4 bytes.
        m_buffer.resize(at + static_cast<std::size_t>(p.length > 0 ? p.length : 0), 0);
        uint8_t* v = m_buffer.data() + at;
        const std::size_t n = static_cast<std::size_t>(p.length > 0 ? p.length : 0);
        switch (p.kind) {
        case 0: std::memcpy(v, &p.intValue, std::min(n, sizeof p.intValue)); break;
        case 1: std::memcpy(v, &p.floatValue, std::min(n, sizeof p.floatValue)); break;
        case 2: std::memcpy(v, &p.doubleValue, std::min(n, sizeof p.doubleValue)); break;
        case 3: std::memcpy(v, p.data.data(), std::min(n, p.data.size())); break;
        default: break;
        }
    }
    return m_buffer.data();
}

} // namespace vexil
