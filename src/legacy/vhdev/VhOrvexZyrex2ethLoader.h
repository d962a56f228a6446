#pragma once
// The command link to the current panoramic/cephalometric X-ray unit when its line sensor is driven
// as a legacy device. It keeps the Ethernet-box link's socket, connect, commands and stream calls and
// adds the unit's handshake (login, lock, version exchange, chassis, sensor enquiry with the 3D-sensor
// rules, head selection and sensor start), a byte reader with a millisecond limit, the unit-log
// download on close and the raw sends of the packet stream.
//
// Configuration value: "host:port[;host2:port2][/password]". The password is kept in the form the
// unit's login needs and is never logged; the login, its challenge and answer are not logged either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/version.h"
#include "legacy/vhdev/VhWenda2ethLoader.h"

namespace vexil {

// Writes the bytes received by one read to the log once, when the read ends however it ends: one
// TRACE record of the prefix and the escaped bytes. Hidden, it writes "(not shown)" instead.
class LogComPrinter {
public:
    LogComPrinter(const char* bytes, const std::size_t& count, const char* prefix, int category, bool hidden = false);
    ~LogComPrinter();
    LogComPrinter(const LogComPrinter&) = delete;
    LogComPrinter& operator=(const LogComPrinter&) = delete;

private:
    const char* m_bytes;
    const std::size_t& m_count;
    const char* m_prefix;
    int m_category;
    bool m_hidden;
};

class CVhOrvexZyrex2ethLoader : public CVhWenda2ethLoader {
public:
    // Results of readUntilDelimiter.
    static constexpr int READ_OK = 0;
    static constexpr int READ_ERROR = 2;   // receive error, or the peer closed
    static constexpr int READ_TIMEOUT = 3; // the limit passed, or a cancel cut the read
    static constexpr int READ_FULL = 4;    // the buffer filled before the delimiter
    static constexpr int READ_SYNTAX = 5;  // exactly "Syntax Error?\r\nReady.\r\n"
    // Re-sends of the sensor enquiry while the unit is still looking for its sensor.
    static constexpr int CONN_RESENDS = 131;
    // Largest read-ahead of the packet stream: one receive takes all that a burst of the stream has
    // queued, so that the socket is drained in few system calls and its window reopens at once.
    static constexpr std::size_t READ_AHEAD = 1048576;

    CVhOrvexZyrex2ethLoader();
    // Does not close the socket: owners close first.
    ~CVhOrvexZyrex2ethLoader() override;

    // The configuration value; the device name becomes "-1". False for null text or no ':'.
    bool ParseUrl(const char* text) override;
    // The unit's handshake on a fresh connection: 1, 2, 26, 27, 28, 29, 30, 33 or 41.
    short DeviceOK() override;
    // The "zrx2" status reply: FPGA version and sensor serial; 1, or 2 without "Ready.\r\n".
    short try_parsestatus(char* reply, int size) override;

    // The stream's stop message (0x02 0x00).
    bool SendStop();
    // The bytes as they are; false without a socket or when not all went out.
    bool SendData(const char* data, unsigned len);
    // The keep-alive of the packet stream (0x02 0x07).
    bool SendData27();
    // The unit software is 3.0 or later (its touch-screen user interface).
    bool isOrvexNewGui() const;
    // Readiness within ms: above 0 ready, 0 none (or a cancel), -1 error or no socket.
    int dataWaitingMs(int ms);
    // What arrives while each wait of ms finds a byte.
    std::string getDataWaitingMs(int ms);
    // count bytes, each awaited up to timeoutMs: 0 all, 1 the peer closed, 2 receive error, 3 a wait
    // ran out (or a cancel). got (may be null) counts the bytes read.
    int readUntilCount(uint8_t* buf, std::size_t count, int timeoutMs, std::size_t* got);
    // count bytes of the packet stream, results as readUntilCount: what an earlier read took ahead
    // first, then one receive of all that has arrived (up to READ_AHEAD bytes), so that a packet
    // costs no system call of its own. Grab thread only.
    int readStream(uint8_t* buf, std::size_t count, int timeoutMs, std::size_t* got);
    // The next count bytes of the stream in place when all of them were read ahead (taken), else
    // null; valid until the next read.
    const uint8_t* viewStream(std::size_t count);
    // Bytes of the stream read ahead and not yet taken.
    std::size_t streamBuffered() const { return m_aheadEnd - m_aheadPos; }
    // The stream ended: what was read ahead beyond its last packet is dropped (logged).
    void NotStreaming();
    // A new stream starts with nothing read ahead.
    bool Request() override;
    // Until the text ends with the delimiter, never taking a byte beyond it (results above); the buffer
    // is zeroed first and always keeps a terminating zero. A closed peer ends the read at once with 2. A
    // cancel cuts it with 3 and leaves the rest of that reply pending (replyPending()); a reply that does
    // not come within timeoutMs gives 3 with the link closed.
    int readUntilDelimiter(char* buf, std::size_t size, const char* delimiter, std::size_t& got, int timeoutMs);
    // readUntilDelimiter within the reply limit (30 s); true only for 0.
    bool ReadUntilString(const char* delimiter, char* buf, unsigned size);

    // A new TCP connection to the stored address, without handshake, up to three tries; the last
    // result (1 connected).
    short reconnect();
    // Saves the unit's own log (when the configuration enables it and the unit software is 3.4 or
    // later) through a borrowed socket; always 1.
    short getOrvexLog();
    // The log, then the socket closed without "exit".
    void plainClose();
    // Stream stopped, the log, then "exit" and the socket closed.
    void cleanClose();
    void printCommError();

    // 3D-sensor kind of a panoramic "conn" reply; -32767 when there is none.
    int parse3dSensorType(const char* reply);
    // Chassis type and revision of the "dtyp" reply.
    void parseOrvexChassisType(const char* reply);

    // ---- Additions of this implementation

    // Host and ports for the log, the password masked.
    std::string urlForLog(const std::string& url) const override;
    // A cancel cut a reply after its command went out: the unit still sends the rest.
    bool replyPending() const { return m_replyPending; }
    // Reads the pending reply up to its "Ready.\r\n" (within the cancel and the reply limit); false
    // when it did not come, true also when nothing was pending.
    bool drainPendingReply();
    // The close steps leave the unit log alone (a close that has to be quick).
    void skipLogDownload(bool skip) { m_skipLog = skip; }

    void setHead(int head) { m_head = head; }
    int head() const { return m_head; }
    void clearPassword() { m_unitPassword.clear(); }
    const std::string& unitPassword() const { return m_unitPassword; }
    int serialNo() const { return m_serialNo; }
    uint8_t fpgaVersion() const { return m_fpgaVersion; }
    const char* serialText() const { return m_serialText; }
    int hovlandUnit() const { return m_hovlandUnit; }
    int sensor3dType() const { return m_sensor3dType; }
    int chassisType() const { return m_chassisType; }
    int chassisRevision() const { return m_chassisRevision; }
    const ModuleVer& swVersion() const { return m_swVersion; }

protected:
    int32_t m_head;
    int32_t m_serialNo;
    uint8_t m_fpgaVersion;
    char m_serialText[12];
    std::string m_unitPassword;
    int32_t m_hovlandUnit;
    int32_t m_sensor3dType;
    int32_t m_chassisType;
    int32_t m_chassisRevision;
    ModuleVer m_swVersion;

    // The link stays open with the rest of the reply pending (drainPendingReply), so that the clean
    // close can still switch the sensor off and unlock the unit.
    void replyCut() override;

private:
    // The sensor enquiry of DeviceOK: the reply judged by the head's rules; 0 to go on.
    short checkSensor(char* rx, int size);
    // Re-sends "conn" while the reply says the unit is still looking; 1 to judge rx, else a code.
    short waitForSensor(char* rx, int size, bool pan);
    short initSensor(char* rx, int size);
    // A reply read behind a prefix text in the same buffer (version exchange); false on a read failure.
    bool readBehind(const char* prefix, char* rx, int size);
    // Pauses ms in steps that look at the cancel; false when cancelled.
    bool pauseMs(int ms);
    // A wait ran out (not cut by a cancel): the link is closed at once, never waited on again.
    void closeTimedOut(int timeoutMs);

    // Takes up to count bytes already read ahead; the number taken.
    std::size_t takeAhead(uint8_t* buf, std::size_t count);
    void dropReadAhead();
    // readUntilCount and readStream: each receive straight into buf or, with readAhead, of all that has
    // arrived into the read-ahead.
    int readCount(uint8_t* buf, std::size_t count, int timeoutMs, std::size_t* got, bool readAhead);

    bool m_replyPending;
    bool m_skipLog;
    bool m_hideRx;
    std::vector<uint8_t> m_ahead;
    std::size_t m_aheadPos;
    std::size_t m_aheadEnd;
};

} // namespace vexil
