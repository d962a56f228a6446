#pragma once
// Wire format of the "loop" USB backend: frames on a Unix stream socket between the host layer
// and a simulated device server. Little-endian:
//   uint32 length of the rest, uint8 type, uint32 device id, payload
// Device server -> host: Attach (uint16 vendor, uint16 product, serial text), Ready, Detach, BulkIn
// (uint8 pipe, data: the answer to one BulkInRequest), ControlReply (int32 result, data).
// Host -> device server: Open, Close, BulkOut (uint8 pipe, data), BulkInRequest (uint8 pipe,
// uint32 most bytes), Control (uint8 request type, uint8 request, uint16 value, uint16 index,
// uint16 length, data of an out request).
#include <cstdint>
#include <string>

namespace plat::usbloop {

enum Type : uint8_t {
    Attach = 1,
    Detach = 2,
    Open = 3,
    Close = 4,
    BulkOut = 5,
    BulkInRequest = 6,
    BulkIn = 7,
    Control = 8,
    ControlReply = 9,
    Ready = 10, // device server -> host: every device present at connection was announced
};

constexpr uint32_t kMaxFrame = 4u << 20;
constexpr size_t kHeader = 9;

inline void putLE(std::string& s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline uint64_t getLE(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline std::string frame(Type type, uint32_t id, const std::string& payload)
{
    std::string f;
    f.reserve(kHeader + payload.size());
    putLE(f, 5 + payload.size(), 4);
    f.push_back(static_cast<char>(type));
    putLE(f, id, 4);
    f += payload;
    return f;
}

// Splits complete frames off the front of buf; false on a malformed length.
template <class Fn>
bool takeFrames(std::string& buf, Fn&& fn)
{
    size_t pos = 0;
    while (buf.size() - pos >= kHeader) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
        const uint32_t len = static_cast<uint32_t>(getLE(p, 4));
        if (len < 5 || len > kMaxFrame)
            return false;
        if (buf.size() - pos < 4 + size_t(len))
            break;
        fn(static_cast<Type>(p[4]), static_cast<uint32_t>(getLE(p + 5, 4)),
           std::string(buf.data() + pos + kHeader, len - 5));
        pos += 4 + size_t(len);
    }
    buf.erase(0, pos);
    return true;
}

} // namespace plat::usbloop
