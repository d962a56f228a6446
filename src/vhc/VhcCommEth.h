#pragma once
// The control box's command set as CR-terminated text lines over a byte stream: a TCP socket to the
// box (COMMODE_SOCKET) or its USB bulk endpoints (COMMODE_LIBUSB). Replies repeat the command's name
// with a hyphen ("GET_STS" -> "GET-STS 3"). One class-wide mutex serialises every exchange; a bulk
// transfer holds it only until the box has acknowledged the request, so that the status (answered
// from memory) and a break can come from other threads while the data arrives.
#include "vhc/VhcComm.h"
#include "vhc/VhcStream.h"

#include <atomic>
#include <mutex>
#include <string>

namespace vexil::vhc {

// At most 99 bytes of a reply as printable text for the log; empty for a length of 0 or less.
std::string buf2txt(const char* data, int length);

class VhcCommEth : public VhcComm {
public:
    enum ComMode { COMMODE_SOCKET = 0, COMMODE_LIBUSB = 1 };
    // The box's line-protocol port.
    static constexpr int PORT = 39002;
    static constexpr int SOCKET_BLOCK = 219000;
    static constexpr int USB_FIRST_BLOCK = 0x1E000;
    static constexpr int USB_NEXT_BLOCK = 0x20000;
    // Announced metadata and log texts are cut to this many bytes.
    static constexpr unsigned MAX_TEXT_DATA = 960;

    VhcCommEth(Sptr<StreamFactory> factory, ComMode mode);
    ~VhcCommEth() override;
    VhcCommEth(const VhcCommEth&) = delete;
    VhcCommEth& operator=(const VhcCommEth&) = delete;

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
    int receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs) override;
    int closeImageTransferPipeLine() override;
    int whichProtocol() override;
    int getNoConnectionErrCode() const override;
    bool linkUp() const override;
    int setMsg(int kind, const char* text) override;
    int readMsg(int kind, char* text, short* result) override;

    // Service reads of raw text from the box: at most min(length, 960) bytes into buffer.
    int printLog(char* buffer, unsigned length);
    int memoryDump(unsigned address, char* buffer, unsigned length);

    // One reply line into reply(): its length, 0 on failure (maxLen of 7 or less: 0 without
    // reading). Stray bytes before a reply name are dropped; a LF before the CR is dropped too.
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
    int firstBlockSize() const { return mFirstBlockSize; }
    int nextBlockSize() const { return mNextBlockSize; }
    ComMode comMode() const { return mComMode; }
    const char* hostName() const { return mHostName; }
    Sptr<VhcStream> stream() const;

    // Serialises every command exchange of every instance; lives as long as the library.
    static std::mutex Guard;

protected:
    // Test hooks for the block sizes and the remembered state.
    void setBlockSizes(int first, int next)
    {
        mFirstBlockSize = first;
        mNextBlockSize = next;
    }
    void setLastState(int state) { mLastState = state; }
    void setFpgaVersion(unsigned short v) { mFpgaVersion = v; }

private:
    // Builds mCommand from the format and writes it with its CR in one write; false on a short or
    // failed write (or no stream).
    bool sendCommand(VhcStream* s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Writes one acknowledgement line outside the lock; the bytes written.
    int sendAck(VhcStream& s, const char* name, int count, int& expected);
    void setStream(const Sptr<VhcStream>& s);
    int readLineFrom(VhcStream& s, int maxLen, unsigned waitMs);
    // A stream read that first hands out bytes a reply read took beyond its line end.
    int streamRead(VhcStream& s, char* buffer, unsigned length, unsigned waitMs);
    void keepPending(const char* data, size_t length);
    void clearPending();
    int readTextData(VhcStream& s, char* buffer, unsigned count, bool terminate, int& got);
    void endTransferState();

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
    int mFirstBlockSize;
    int mNextBlockSize;
    ComMode mComMode;
    Sptr<VhcStream> mStream;
    Sptr<StreamFactory> mFactory;
    // Guards the stream pointer only: a reader keeps its own reference while another thread drops it.
    mutable std::mutex mStreamMutex;
    // Bytes that arrived with a reply line but after its end (the box sends data right behind
    // "BLK-DAT" or "GET-MET"); the next read of this link gets them first.
    std::string mPending;
    std::mutex mPendingMutex;
};

} // namespace vexil::vhc
