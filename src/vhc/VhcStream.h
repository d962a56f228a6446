#pragma once
// Byte streams of the control-box transports: the line protocol runs unchanged over a TCP socket or
// the box's USB bulk endpoints.
#include "utils/guarded.h"

namespace vexil::vhc {

class VhcStream {
public:
    // A read ended early because the calling thread's stop request was raised (vhcSleep.h); the
    // stream itself stays as it was.
    static constexpr int READ_STOPPED = -2;

    // A stream closes itself when destroyed.
    virtual ~VhcStream() = default;
    // Prepares the stream without opening it; 0 on success.
    virtual int init(int) = 0;
    // 0 on success, a negative code otherwise.
    virtual int open(int timeoutMs) = 0;
    virtual int close() = 0;
    // At most length bytes: their count (above 0), 0 when nothing arrived within timeoutMs (0 waits
    // without limit), or a negative code.
    virtual int read(char* buffer, unsigned length, unsigned timeoutMs) = 0;
    // The count written, or a negative code.
    virtual int write(const char* data, unsigned length) = 0;
    // The last error of writing (which != 0) or reading.
    virtual int getError(int which) = 0;
    virtual bool isOpen() { return true; }
};

class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    virtual Sptr<VhcStream> makeStream(const char* host, int port) = 0;
};

} // namespace vexil::vhc
