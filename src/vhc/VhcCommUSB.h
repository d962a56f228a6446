#pragma once
// The control box's command set over its USB modem device (VhcStreamUSB). Commands are bare 7-byte
// names, or short texts with decimal arguments, without a terminator; every reply begins with a
// 12-byte acknowledgement "NAME_XXX LLLL" (L: the whole reply's length, at most 512 bytes) followed
// by its body; bulk data arrives in numbered blocks behind a 10-byte header (CD AB, LE length, LE
// sequence whose top bit marks the last block), each answered by the library with "BLK_ACK",
// "CMD_NAK" or "BRK_IMG". The class takes no lock: its caller never runs two operations at once,
// except breakImaging during a bulk receive.
#include "vhc/VhcComm.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vexil::vhc {

class VhcStreamUSB;

class VhcCommUSB : public VhcComm {
public:
    static constexpr int ACK_LEN = 12;
    // Acknowledgement and body of one reply.
    static constexpr int REPLY_MAX = 512;
    static constexpr int HEADER_LEN = 10;
    static constexpr unsigned SFD = 0xABCD;
    static constexpr std::uint32_t LAST_BLOCK = 0x80000000u;
    // The metadata buffer of a session.
    static constexpr int DATA_SIZE = 8500000;
    // The gain map's first bulk transfer.
    static constexpr int GAIN_MAP_FIRST_PART = 0x3FF000;
    // Failed blocks in a row that end a bulk receive.
    static constexpr int MAX_BLOCK_FAILURES = 5;
    static constexpr int SESSION_ATTEMPTS = 9;
    // A wait-mode read gives up after this long without a byte.
    static constexpr int WAIT_MODE_LIMIT_MS = 10000;

    // readStream: wait mode goes on across empty reads; stop-on-silence mode ends at the first.
    enum ReadMode { WAIT_MODE = 0, STOP_ON_SILENCE = 1 };

    using StreamMaker = std::function<VhcStreamUSB*()>;

    VhcCommUSB();
    // Sessions open streams made by maker (null: allocation failure).
    explicit VhcCommUSB(StreamMaker maker);
    ~VhcCommUSB() override;
    VhcCommUSB(const VhcCommUSB&) = delete;
    VhcCommUSB& operator=(const VhcCommUSB&) = delete;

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

    // A well-formed acknowledgement name (three capitals, '_', three capitals) that the table knows:
    // true and its code; otherwise false and code untouched.
    static bool ChkCmd(const char* ack, int& code);
    // The reply length in bytes 8 to 11 of an acknowledgement (leading spaces allowed); -1 when it is
    // missing, longer than four digits or negative.
    static int ackLength(const char* ack);

    // Reads until length bytes are in: length, or fewer (0 when nothing came), or the stream's
    // negative result (-10 also ends the link).
    int readStream(char* buffer, int length, int mode);
    // The next block header: false (and the fields cleared) when 10 bytes did not arrive.
    bool ReadBulkHeader(int mode);
    // The current block's payload into buffer, which has room for room bytes; true when it all
    // arrived there. A payload with another delimiter is not read; one larger than the room is read
    // away and fails.
    bool ReadBulkDataFromCOM(char* buffer, int room, int* got);
    void imgTranspose(const unsigned short* from, unsigned short* to, unsigned width, unsigned height) const;

    bool connected() const { return mConnected; }
    bool receiving() const { return mReceiving; }
    bool imagingStarted() const { return mImagingStarted; }
    bool imageExpected() const { return mImageExpected; }
    unsigned short fpgaVersion() const { return mFpgaVersion; }
    int imageWidth() const { return mImageWidth; }
    int imageHeight() const { return mImageHeight; }
    unsigned blockLength() const { return mBlockLength; }
    unsigned sequence() const { return mSequence; }
    bool lastBlock() const { return mLastBlock; }
    const VhcStreamUSB* stream() const { return mStream.get(); }

private:
    struct Command;
    // Sends command up to attempts times until its acknowledgement (and body, handed to parse) is
    // right: 1, else 6.
    int exchange(const Command& c, const char* text, int attempts,
                 const std::function<bool(const char* body, int& fields)>& parse);
    int sendText(const char* text, int length);
    // Answers the block just read: "BRK_IMG" when a break is pending, else accept ("BLK_ACK") or
    // not ("CMD_NAK").
    void ackBlock(bool accept);
    bool discardPayload();
    void clearHeader();

    StreamMaker mMaker;
    std::unique_ptr<VhcStreamUSB> mStream;
    std::unique_ptr<char[]> mData;
    std::atomic<bool> mImagingStarted;
    unsigned short mSfd;
    unsigned mBlockLength;
    unsigned mSequence;
    bool mLastBlock;
    std::atomic<bool> mConnected;
    std::atomic<bool> mReceiving;
    std::atomic<bool> mBreakRequested;
    unsigned short mFpgaVersion;
    int mImageWidth;
    int mImageHeight;
    bool mImageExpected;
    // Every command, acknowledgement, reply body and block header of this link.
    char tempBuff[REPLY_MAX + 1];
};

} // namespace vexil::vhc
