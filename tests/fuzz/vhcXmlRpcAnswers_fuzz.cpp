// The control box's XML-RPC answers (an int, an array of one string, (int, int, int, string),
// (int, int), faults) as xmlrpc-c parses them from the response and the library decomposes them, and
// the greeting of the image data channel.
//
// Input: byte 0 picks the decomposition (or the greeting), the rest is the HTTP body of the answer
// (or the bytes on the data channel, which then closes).
#include "vhc/VhcCommXMLRPC.h"
#include "vhc/xmlRpcAnswer.h"

#include <xmlrpc-c/base.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A buffer of size usable bytes followed by 16 guard bytes of 0xA5, so that a small overrun lands
// in memory that check can inspect. In the constructor's initialisers, size names the argument, so
// bytes may be built before the member size.
struct Guarded {
    explicit Guarded(size_t size) : bytes(size + 16, '\xA5'), size(size) {}
    char* data() { return &bytes[0]; }
    // The guard must be intact on every call. With text set, a NUL must also lie within the first
    // size bytes, so a string of 8 characters in a buffer of 8 traps.
    void check(bool text) const
    {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != '\xA5')
                __builtin_trap();
        if (text && std::memchr(bytes.data(), '\0', size) == nullptr)
            __builtin_trap();
    }
    std::string bytes;
    size_t size;
};

class Link : public vexil::vhc::VhcCommXMLRPC {
public:
    using VhcCommXMLRPC::setDataSocket;
};

void greeting(const uint8_t* data, size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    size_t done = 0;
    // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    while (done < size) {
        const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    Link link;
    link.setDataSocket(fds[0]);
    // Everything is queued and the sending side shut down by now, so a read here meets the end of
    // the stream instead of waiting.
    const int rc = link.handShake("[VHC]", 5);
    if (rc != 1 && rc != 32)
        __builtin_trap();
    // Success needs at least one byte after the five of the tag: "[VHC]" alone must not give 1.
    // The size test comes first and keeps memcmp inside the input.
    if (rc == 1 && (size < 6 || std::memcmp(data, "[VHC]", 5) != 0))
        __builtin_trap();
    ::close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    // 5 is the greeting; 3 and 4 both fall to the default case below.
    const int which = data[0] % 6;
    if (which == 5) {
        greeting(data + 1, std::min<size_t>(size - 1, 64));
        return 0;
    }
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* result = nullptr;
    int faultCode = 0;
    const char* faultString = nullptr;
    xmlrpc_parse_response2(&env, reinterpret_cast<const char*>(data + 1), size - 1, &result, &faultCode, &faultString);
    if (env.fault_occurred) {
        xmlrpc_env_clean(&env);
        return 0;
    }
    if (faultString) {
        const std::string t = vexil::vhc::xmlrpcanswer::faultText(faultString);
        // Empty text still gives two quotes. The size test stops a lone quote from counting as
        // both front and back.
        if (t.size() < 2 || t.front() != '"' || t.back() != '"')
            __builtin_trap();
        std::free(const_cast<char*>(faultString));
    }
    if (result) {
        xmlrpc_env e;
        xmlrpc_env_init(&e);
        switch (which) {
        case 0: {
            int v = 0;
            vexil::vhc::xmlrpcanswer::toInt(&e, result, v);
            break;
        }
        case 1: {
            Guarded small(8);
            if (vexil::vhc::xmlrpcanswer::toText(&e, result, small.data(), 8, 100))
                small.check(true);
            small.check(false);
            break;
        }
        case 2: {
            unsigned char type = 0;
            short w = 0, h = 0;
            Guarded text(64);
            if (vexil::vhc::xmlrpcanswer::toSensorParams(&e, result, &type, &w, &h, text.data(), 64, 100))
                text.check(true);
            text.check(false);
            break;
        }
        default: {
            int first = 0;
            unsigned second = 0;
            vexil::vhc::xmlrpcanswer::toImagingParams(&e, result, &first, &second);
            break;
        }
        }
        // The text belongs to e, so it is used before the clean that frees it.
        if (e.fault_occurred)
            vexil::vhc::xmlrpcanswer::faultText(e.fault_string);
        xmlrpc_env_clean(&e);
        xmlrpc_DECREF(result);
    }
    xmlrpc_env_clean(&env);
    return 0;
}
