#pragma once
// The control box's USB bulk stream: the line protocol over the box's bulk endpoints (OUT 0x02,
// IN 0x81) through the process-wide USB backend (libusb, or a test's fake bus). Every transfer runs
// on one worker thread per stream; callers hand a transfer over and wait for its result.
//
// The worker transfers in short slices and looks at its stop flag between them, so that close()
// ends within a slice; a read waiting on a thread whose stop request is raised (vhcSleep.h) ends
// as quickly, with READ_STOPPED when nothing had arrived.
#include "vhc/VhcStream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::usb {
class UsbBackend;
class UsbDevice;
class UsbHandle;
} // namespace vexil::usb

namespace vexil::utils {
class OwnedThread;
}

namespace vexil::vhc {

// A USB id; packed into 32 bits the vendor id is the low half.
struct VidPid {
    unsigned short vid = 0;
    unsigned short pid = 0;

    uint32_t packed() const { return static_cast<uint32_t>(vid) | (static_cast<uint32_t>(pid) << 16); }
    bool operator==(const VidPid& o) const { return vid == o.vid && pid == o.pid; }
    bool operator!=(const VidPid& o) const { return !(*this == o); }
};

// What the transfers use to reach their worker.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    virtual void wakeup() = 0;
    virtual bool isStopped() const = 0;
};

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

// Waits on cv while watched equals waitOut: without limit for a wait of 0, else at most waitMs per
// wait (a wait that times out ends the loop). Returns the value seen at the end.
template <typename T, typename Lock>
T waitWhileConditionIs(std::condition_variable& cv, Lock& lock, const T& watched, const T& waitOut, unsigned waitMs)
{
    try {
        while (watched == waitOut) {
            if (waitMs == 0) {
                cv.wait(lock);
            } else if (cv.wait_for(lock, std::chrono::milliseconds(waitMs)) == std::cv_status::timeout) {
                break;
            }
        }
    } catch (...) {
    }
    return watched;
}

// The transfer thread of one stream.
class Worker : public Stoppable {
public:
    Worker();
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts a thread running body.run(); -1 while one runs or when no thread can be had.
    int execute(Runnable& body);
    void wakeup() override;
    // Waits until there is work (or a stop), takes it and returns true.
    bool blockUntilHasWork();
    bool isStopped() const override;
    bool isRunning() const;
    // Sets the stop flag, wakes the thread and joins it.
    void stop();
    void join();
    bool operator==(const Worker& other) const;

    // Called by the body as its last step.
    void leave();
    void setHasWork();

private:
    bool getValue(const bool& flag) const;
    void setValue(bool& flag, bool value);

    mutable std::mutex mMutex;
    std::condition_variable mHasWorkCv;
    std::unique_ptr<utils::OwnedThread> mThread;
    bool mRunning = false;
    bool mHasWork = false;
    bool mStopped = false;
};

class VhcStreamLibUsb : public VhcStream, public Runnable {
public:
    enum Err {
        STREAMERR_OK = 0,
        STREAMERR_OPEN_NO_DEVICES = -100,
        STREAMERR_OPEN_NO_DALLOW = -101,
        STREAMERR_OPEN_DEV_FAILED = -102,
        STREAMERR_OPEN_CLAIM_FAILED = -103,
        STREAMERR_OPEN_STILL_RUNNING = -104,
        STREAMERR_OPEN_CONNECT_WRITE_FAIL = -105,
        STREAMERR_OPEN_CONNECT_READ_FAIL = -106,
        STREAMERR_OPEN_CONNECT_INV_REPLY = -107,
        STREAMERR_THREAD_RUNNING = -108,
        STREAMERR_TIMEOUT_INITIAL = -111,
        STREAMERR_TIMEOUT = -112,
        STREAMERR_COND_FAILED = -113,
        STREAMERR_BUSY_LOCK = -114,
        STREAMERR_BUSY_DATA = -115,
        STREAMERR_INVALID_ARG = -116,
        STREAMERR_INTERNAL_ERROR = -117,
    };

    static constexpr unsigned PACKET = 512;
    static constexpr unsigned char EP_OUT = 0x02;
    static constexpr unsigned char EP_IN = 0x81;
    // One OUT transfer moves at most this much, within WRITE_CHUNK_MS.
    static constexpr unsigned WRITE_CHUNK = 65536;
    static constexpr unsigned WRITE_CHUNK_MS = 1000;
    // The worker looks at its stop flag at least this often during a transfer.
    static constexpr unsigned SLICE_MS = 50;

    // The pending OUT transfer.
    class Writer {
    public:
        explicit Writer(VhcStreamLibUsb& stream) : mStream(stream) {}
        // 0 once handed to the worker; -116 no data, -114 writer locked by another caller, -115 a
        // write still pending, -113 no worker.
        int writeNonBlock(const char* data, unsigned length, Stoppable& worker);
        // Waits for a pending write, then writes and waits for the result (without limit for 0):
        // the bytes sent or a negative code.
        int writeAndBlock(const char* data, unsigned length, Stoppable& worker, unsigned timeoutMs);
        // Worker: one chunk; true when more remains.
        bool executeWrite(Stoppable& worker);
        // 0 with nothing pending; else waits for it and gives its count or error.
        int flush(unsigned timeoutMs);
        int getErr() const;
        // Worker leaving: a pending transfer ends with err.
        void abort(int err);

    private:
        int handOver(const char* data, unsigned length, Stoppable& worker);
        int waitDone(std::unique_lock<std::mutex>& lock, unsigned timeoutMs);

        VhcStreamLibUsb& mStream;
        mutable std::mutex mMutex;
        std::condition_variable mDone;
        bool mBusy = false;
        const char* mData = nullptr;
        unsigned mRemaining = 0;
        unsigned mTotal = 0;
        int mErr = 0;
    };

    // The pending IN transfer.
    class Reader {
    public:
        explicit Reader(VhcStreamLibUsb& stream) : mStream(stream) {}
        // Fills at most length bytes of buffer: the count, -7 when nothing came within timeoutMs
        // (0: without limit), -116 no buffer, -115 a read still pending, -113 no worker, or
        // READ_STOPPED.
        int readAndBlock(char* buffer, unsigned length, unsigned timeoutMs, Stoppable& worker);
        // Worker: the whole transfer; never leaves more to do.
        bool executeRead(Stoppable& worker);
        int getErr() const;
        void abort(int err);

    private:
        VhcStreamLibUsb& mStream;
        mutable std::mutex mMutex;
        std::condition_variable mDone;
        unsigned mTimeoutMs = 0;
        bool mBusy = false;
        char* mData = nullptr;
        unsigned mRemaining = 0;
        unsigned mReceived = 0;
        int mErr = 0;
        std::atomic<bool> mCancel{false};
    };

    VhcStreamLibUsb();
    ~VhcStreamLibUsb() override;
    VhcStreamLibUsb(const VhcStreamLibUsb&) = delete;
    VhcStreamLibUsb& operator=(const VhcStreamLibUsb&) = delete;

    int init(int) override;
    int open(int) override;
    int close() override;
    // The worker runs and no transfer has found the device gone: a box unplugged shows as a closed
    // stream at the first transfer after (its transfers go on failing until the stream is closed).
    bool isOpen() override;
    int read(char* buffer, unsigned length, unsigned timeoutMs) override;
    int write(const char* data, unsigned length) override;
    int getError(int which) override;

    // Reads at most text.size() bytes into text (-116 for an empty text) and resizes it to the count.
    virtual int read(std::string& text, unsigned timeoutMs);
    virtual int write(const std::string& text);
    // 0 once handed to the worker; data must stay valid until the write is done.
    virtual int writeAsync(const char* data, unsigned length);
    void run() override;

    // Waits until a pending write is done; 0 when none was pending.
    int flush(int);
    void stop();
    // Up to 4 "GET_STS" attempts; 0 on a "GET-STS" reply.
    int handShake(unsigned timeoutMs);

    static VidPid getVidPidNew();
    static VidPid getVidPidOld();
    std::vector<VidPid> getAvailableVidPids() const;

    static std::string errStr(Err code);
    static std::string errStr(int code);
    std::string getErrors() const;

    // Diagnostic reports of configuration 0.
    std::string getConfig(const std::shared_ptr<usb::UsbDevice>& device) const;
    std::string getCurrentConfig() const;
    std::string getAllConfigs() const;

    VidPid vidPid() const { return mVidPid; }

private:
    friend class Writer;
    friend class Reader;
    int bulk(unsigned char endpoint, unsigned char* data, int length, int* transferred, unsigned timeoutMs);

    std::shared_ptr<usb::UsbBackend> mBackend;
    bool mInitDone = false;
    std::shared_ptr<usb::UsbDevice> mDevice;
    std::shared_ptr<usb::UsbHandle> mHandle;
    // A transfer reported the device gone; the next open starts afresh.
    std::atomic<bool> mDeviceGone{false};
    VidPid mVidPid;
    Worker mWorker;
    Reader mReader;
    Writer mWriter;
};

class StreamFactoryUsb : public StreamFactory {
public:
    // A new stream, neither initialised nor opened; both arguments are ignored.
    Sptr<VhcStream> makeStream(const char* host, int port) override;
};

// Bytes for logs: 0x20..0x7E as themselves, others as "<XX>"; at most 80 characters.
std::string getPrintableString(const unsigned char* data, unsigned length);
std::string getPrintableString(const char* data, unsigned length);
std::string getPrintableString(const std::string& data);

} // namespace vexil::vhc
