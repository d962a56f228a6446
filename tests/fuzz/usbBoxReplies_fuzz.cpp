// Replies of the USB control box to the firmware upgrader's link: the reply reader with the value
// parsers of the current box (name, blank, value, CR) and of the older box (a 12-character head that
// states the reply's length). An in-memory stream stands in for the box: once its bytes are used up
// it is silent.
//
// Input: byte 0 picks the box (bit 0: the older one) and the size of the chunks the stream hands out
// (the other bits, 1..128); the rest is what the box sends.
#include "session/vhc/usbBox.h"
#include "vhc/VhcStream.h"
#include "vhc/vhcSleepTestSeam.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using vexil::session::vhc::Box;
using vexil::session::vhc::CdcUsbBox;
using vexil::session::vhc::LibUsbBox;

class MemoryStream : public vexil::vhc::VhcStream {
public:
    MemoryStream(std::string bytes, size_t chunk) : m_bytes(std::move(bytes)), m_chunk(chunk) {}
    int init(int) override { return 0; }
    int open(int) override { return 0; }
    int close() override { return 0; }
    int read(char* buffer, unsigned length, unsigned) override
    {
        if (m_pos >= m_bytes.size())
            return 0;
        const size_t n = std::min({static_cast<size_t>(length), m_chunk, m_bytes.size() - m_pos});
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }
    int write(const char*, unsigned length) override { return static_cast<int>(length); }
    int getError(int) override { return 0; }

private:
    std::string m_bytes;
    size_t m_chunk;
    size_t m_pos = 0;
};

class MemoryBox : public Box {
public:
    MemoryBox(bool older, MemoryStream& s) : Box(nullptr), m_older(older), m_stream(s) {}
    short connect() override { return 1; }
    short close() override { return 1; }
    std::string askBoxSwVersion() override { return version; }
    char getAckSeparator() const override { return m_older ? '_' : '-'; }
    short updateBoxSw(const std::string&) override { return 1; }
    int sendCommand(const std::string& command) override { return static_cast<int>(command.size()); }
    std::string parseReplyFromMsg(const std::string& message, bool& complete) override
    {
        return m_older ? CdcUsbBox::parseReply(message, complete) : LibUsbBox::parseReply(message, complete);
    }
    std::string getStreamErrorStr(int) const override { return std::string(); }
    vexil::vhc::VhcStream& stream() override { return m_stream; }
    const vexil::vhc::VhcStream& stream() const override { return m_stream; }

private:
    bool m_older;
    MemoryStream& m_stream;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    vexil::vhc::seam::setTimeScale(0);
    const bool older = data[0] & 1;
    const size_t chunk = static_cast<size_t>(data[0] >> 1) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    bool complete = false;
    const std::string v = older ? CdcUsbBox::parseReply(bytes, complete) : LibUsbBox::parseReply(bytes, complete);
    if (v.size() > bytes.size() || (!complete && !v.empty()))
        __builtin_trap();

    MemoryStream stream(bytes, chunk);
    MemoryBox box(older, stream);
    // Every reply the bytes hold, until the reader gives up; each has a full name or none.
    for (int i = 0; i < 1000; ++i) {
        const Box::Response r = box.readResponse();
        if (r.name.empty())
            break;
        if (r.name.size() != 7 || r.value.size() > bytes.size())
            __builtin_trap();
        (void)r.isAckMatch("ACK_END");
    }
    return 0;
}
