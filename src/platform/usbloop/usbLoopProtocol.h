#pragma once
// The "loop" USB link: the bus of a simulated device served over a Unix stream socket to a host's USB
// layer (the scanner platform's UsbHost, libVexil's USB backend), both sides by this one contract.
//
// Frames, little-endian: uint32 length of the rest (5 .. kMaxFrame), uint8 type, uint32 device id,
// payload.
//   Server -> host: Attach (uint16 vendor, uint16 product, serial text), then Ready once every device
//   present at connection was announced; Detach (the device is gone, with its open requests);
//   BulkIn (uint8 pipe, data); ControlReply (int32 result, data of an in request).
//   Host -> server: Open, Close, BulkOut (uint8 pipe, data), BulkInRequest (uint8 pipe, uint32 most
//   bytes), Control (uint8 request type, uint8 request, uint16 value, uint16 index, uint16 length,
//   data of an out request).
//
// IN transfers are whole messages. Each BulkInRequest of a device gets exactly one BulkIn, in the order
// asked: the whole transfer as the device ended it (a short packet, or the bytes asked all there), at
// most the bytes asked; a server never forwards part of a transfer, however long the device pauses. An
// empty BulkIn is a transfer without data. A Close ends the device's open requests: each still gets its
// BulkIn, which the host drops. A request asks for at most kMaxTransfer bytes, so no BulkIn frame is
// longer than kMaxInFrame.
//
// A host takes a BulkIn as the result of the read that asked for it. It drops a BulkIn no read asked
// for and whatever exceeds the bytes asked, keeps at most kMaxDevices devices per connection (a further
// Attach is ignored), and ends the connection on a frame longer than kMaxInFrame.
#include <cstddef>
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
    Ready = 10,
};

constexpr size_t kHeader = 9;
// Any frame, the host's BulkOut included.
constexpr uint32_t kMaxFrame = 4u << 20;
// Bytes one BulkInRequest may ask for (whole 512-byte packets).
constexpr uint32_t kMaxTransfer = 256u << 10;
// Any frame a server sends: a BulkIn of kMaxTransfer bytes, the largest.
constexpr uint32_t kMaxInFrame = 5 + 1 + kMaxTransfer;
constexpr size_t kMaxDevices = 32;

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

// Splits complete frames off the front of buf; false on a length outside 5 .. maxLength (the peer
// broke the contract).
template <class Fn>
bool takeFrames(std::string& buf, Fn&& fn, uint32_t maxLength = kMaxFrame)
{
    size_t pos = 0;
    bool ok = true;
    while (buf.size() - pos >= kHeader) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
        const uint32_t len = static_cast<uint32_t>(getLE(p, 4));
        if (len < 5 || len > maxLength) {
            ok = false;
            break;
        }
        if (buf.size() - pos < 4 + size_t(len))
            break;
        fn(static_cast<Type>(p[4]), static_cast<uint32_t>(getLE(p + 5, 4)),
           std::string(buf.data() + pos + kHeader, len - 5));
        pos += 4 + size_t(len);
    }
    buf.erase(0, pos);
    return ok;
}

} // namespace plat::usbloop
