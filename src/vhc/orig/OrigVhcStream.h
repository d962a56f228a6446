#pragma once
// Byte streams of the older control-box links: the socket to the box and its USB modem device.
namespace vexil::vhc::orig {

class VhcStream {
public:
    // A read ended early because the calling thread's stop request was raised (vhcSleep.h).
    static constexpr int READ_STOPPED = -2;

    virtual ~VhcStream() = default;
    // Prepares the stream without opening it; 0 on success.
    virtual int init(int) = 0;
    // 0 on success, a negative code otherwise.
    virtual int open(int timeoutMs) = 0;
    virtual int close() = 0;
    // At most length bytes: their count, 0 when nothing arrived within timeoutMs (0 waits without
    // limit), or a negative code.
    virtual int read(char* buffer, unsigned long length, unsigned long timeoutMs) = 0;
    // The count written, or a negative code.
    virtual int write(const char* data, unsigned long length) = 0;
    // The last error of writing (which != 0) or reading.
    virtual long long getError(int which) = 0;
    // The text of that error; null until one happened.
    virtual const char* getErrText(int) { return nullptr; }
    virtual bool isOpen() { return true; }
};

} // namespace vexil::vhc::orig
