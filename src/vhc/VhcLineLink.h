#pragma once
#include <memory>
// The control box's line protocol: CR-terminated text commands over a byte stream, replies that
// repeat the command's name with a hyphen ("GET_STS" -> "GET-STS 3"). Shared by the current
// Ethernet link and the older socket link, which differ only in their stream type, where streams
// come from, how failures are logged and how the image data is fetched and acknowledged.
// One mutex per link family serialises every exchange; a bulk transfer holds it only until the
// box has acknowledged the request, so that the status (answered from memory) and a break can come
// from other threads while the data arrives.
#include "utils/guarded.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>

namespace vexil::vhc {

template <class Comm, class Stream>
class VhcLineLink : public Comm {
public:
    // Announced metadata and log texts are cut to this many bytes.
    static constexpr unsigned MAX_TEXT_DATA = 960;

    ~VhcLineLink() override;
    VhcLineLink(const VhcLineLink&) = delete;
    VhcLineLink& operator=(const VhcLineLink&) = delete;

    int initSession(const char* host, unsigned timeoutMs) override;
    int closeSession() override;
    int sensorCmd(int cmd, int* reply) override;
    int setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag) override;
    int setReady() override;
    int startImaging() override;
    int breakImaging() override;
    int getGainMap(unsigned short* buffer, unsigned count) override;
    int getVersion(char* text, unsigned size) override;
    int getStatus(int& status) override;
    int getMetaCal(char* text, unsigned size) override;
    int getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size) override;
    int getFPGAVersion(char* text, unsigned size) override;
    int getImagingParams(int* first, unsigned* second) override;
    int setNewReg(short reg, short value) override;
    int initImageTransferPipeLine() override;
    int handShake(const char* expected, int length) override;
    int checkIfDataToReceive(bool* pending) override;
    int closeImageTransferPipeLine() override;
    int whichProtocol() override;
    bool linkUp() const override;
    int setMsg(int kind, const char* text) override;
    int readMsg(int kind, char* text, short* result) override;

    // Service reads of raw text from the box: at most min(length, 960) bytes into buffer.
    int printLog(char* buffer, unsigned length);
    int memoryDump(unsigned address, char* buffer, unsigned length);

    // One reply line into reply(): its length, or the link's failure code. Stray bytes before a
    // reply name are dropped; a LF before the CR is dropped too.
    int readLine(int maxLen, unsigned waitMs);
    const char* reply() const { return mReply; }

    // Column-major image (mImageWidth runs of mImageHeight 16-bit pixels) to rows.
    void imgTranspose(const char* from, char* to) const;

    int lastState() const { return mLastState; }
    bool bulkActive() const { return mBulkActive; }
    bool dataToReceive() const { return mDataToReceive; }
    unsigned short imageWidth() const { return mImageWidth; }
    unsigned short imageHeight() const { return mImageHeight; }
    unsigned short fpgaVersion() const { return mFpgaVersion; }
    const char* hostName() const { return mHostName; }
    Sptr<Stream> stream() const;

    // Serialises every command exchange of every link of this family; lives as long as the library.
    static std::mutex Guard;

protected:
    // Where a bulk receive collects: the caller's buffer, or for the column-major delivery of
    // sensors whose width is the larger size (FPGA above 143, an image expected) a buffer of the
    // image's size that deliverBulk turns into rows in the caller's buffer.
    struct BulkTarget {
        char* buffer = nullptr;
        std::unique_ptr<char[]> columns;
        char* dest = nullptr;
        int want = 0;
    };
    // 0; 100 the image is larger than the caller's buffer; 4 no memory.
    int prepareBulk(BulkTarget& t, char* buffer, int length) const;
    void deliverBulk(BulkTarget& t) const;

    struct Dialect {
        // readLine's result when the stream failed or is missing, and for a maxLen below 8.
        int lineFailed;
        int lineTooShort;
        // Trace the status question and its answer.
        bool traceStatusAsk;
    };
    explicit VhcLineLink(Dialect dialect);

    // A new, initialised-on-demand stream to the box; null when none can be made.
    virtual Sptr<Stream> makeStream(const char* host) = 0;
    // Logs a failure of the command func.
    virtual void vlogFailure(const char* func, const char* format, va_list args) = 0;
    // The reply of length n as it shows in a failure record.
    virtual std::string shownReply(int n) const = 0;

    void logFailure(const char* func, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Test hooks for the remembered state.
    void setLastState(int state) { mLastState = state; }
    void setFpgaVersion(unsigned short v) { mFpgaVersion = v; }

    // Builds mCommand from the format and writes it with its CR in one write; false on a short or
    // failed write (or no stream).
    bool sendCommand(Stream* s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Writes one acknowledgement line outside the lock; the bytes written.
    int sendAck(Stream& s, const char* name, int count, int& expected);
    void setStream(const Sptr<Stream>& s);
    int readLineFrom(Stream& s, int maxLen, unsigned waitMs);
    // A stream read that first hands out bytes a reply read took beyond its line end.
    int streamRead(Stream& s, char* buffer, unsigned length, unsigned waitMs);
    void keepPending(const char* data, size_t length);
    void clearPending();
    int readTextData(Stream& s, char* buffer, unsigned count, bool terminate, int& got);
    void endTransferState();

    const Dialect mDialect;
    char mHostName[20];
    char mReply[82];
    char mCommand[82];
    std::atomic<bool> mBulkActive;
    std::atomic<bool> mDataToReceive;
    std::atomic<int> mLastState;
    unsigned short mImageWidth;
    unsigned short mImageHeight;
    unsigned short mFpgaVersion;
    unsigned short mImageExpected;

private:
    Sptr<Stream> mStream;
    // Guards the stream pointer only: a reader keeps its own reference while another thread drops it.
    mutable std::mutex mStreamMutex;
    // Bytes that arrived with a reply line but after its end (the box sends data right behind
    // "BLK-DAT" or "GET-MET"); the next read of this link gets them first.
    std::string mPending;
    std::mutex mPendingMutex;
};

} // namespace vexil::vhc
