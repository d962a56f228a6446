#pragma once
// The older link's command set as CR-terminated text lines over its own socket to the box (port
// 39002). The wire protocol is the current line protocol's; failures are logged at trace severity
// with the prefix "DALLOW ERROR:", and image data is acknowledged after every 109500 new bytes.
// One class-wide mutex serialises the exchanges; a bulk transfer holds it only until the box has
// acknowledged the request.
#include "utils/guarded.h"
#include "vhc/orig/OrigVhcComm.h"

#include <atomic>
#include <mutex>
#include <string>

namespace vexil::vhc::orig {

class VhcStream;

class VhcCommObj : public VhcComm {
public:
    static constexpr int PORT = 39002;
    // Image data moves in reads of at most this many bytes and is acknowledged after ACK_STEP.
    static constexpr int BLOCK = 219000;
    static constexpr int ACK_STEP = 109500;
    static constexpr unsigned MAX_TEXT_DATA = 960;

    // The argument is not used.
    explicit VhcCommObj(int);
    ~VhcCommObj() override;
    VhcCommObj(const VhcCommObj&) = delete;
    VhcCommObj& operator=(const VhcCommObj&) = delete;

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
    int receiveBulkData(char* buffer, int length, int* received, unsigned waitMs) override;
    int closeImageTransferPipeLine() override;
    int whichProtocol() override;
    bool linkUp() const override;
    int setMsg(int kind, const char* text) override;
    int readMsg(int kind, char* text, short* result) override;

    int printLog(char* buffer, unsigned length);
    int memoryDump(unsigned address, char* buffer, unsigned length);

    // One reply line into reply(): its length; -2 for a maxLen below 8, -1 when the stream failed.
    int readLine(int maxLen, unsigned waitMs);
    const char* reply() const { return mReply; }
    // "DALLOW ERROR:" and the message, cut to the 81 characters of mErrorText, logged at trace.
    void logError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* errorText() const { return mErrorText; }

    int lastState() const { return mLastState; }
    bool bulkActive() const { return mBulkActive; }
    bool dataToReceive() const { return mDataToReceive; }
    const char* hostName() const { return mHostName; }
    Sptr<VhcStream> stream() const;

    static std::mutex Guard;

protected:
    void setLastState(int state) { mLastState = state; }
    void setFpgaVersion(unsigned short v) { mFpgaVersion = v; }

private:
    bool sendCommand(VhcStream* s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void sendAck(VhcStream& s, const char* name, int count);
    void setStream(const Sptr<VhcStream>& s);
    int readLineFrom(VhcStream& s, int maxLen, unsigned waitMs);
    // A stream read that first hands out bytes a reply read took beyond its line end.
    int streamRead(VhcStream& s, char* buffer, unsigned length, unsigned waitMs);
    void keepPending(const char* data, size_t length);
    void clearPending();
    int readTextData(VhcStream& s, char* buffer, unsigned count, bool terminate, int& got);
    void endTransferState();
    void imgTranspose(const char* from, char* to) const;

    char mHostName[20];
    char mReply[82];
    char mCommand[82];
    char mErrorText[82];
    std::atomic<bool> mBulkActive;
    std::atomic<bool> mDataToReceive;
    std::atomic<int> mLastState;
    int mAckedBytes;
    unsigned short mImageWidth;
    unsigned short mImageHeight;
    unsigned short mFpgaVersion;
    unsigned short mImageExpected;
    Sptr<VhcStream> mStream;
    mutable std::mutex mStreamMutex;
    std::string mPending;
    std::mutex mPendingMutex;
};

} // namespace vexil::vhc::orig
