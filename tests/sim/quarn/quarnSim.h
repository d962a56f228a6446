#pragma once
// Simulated cephalometric flat panel: a TCP server on 127.0.0.1 (kernel-chosen port) that speaks the
// panel's text protocol, sends frames and takes firmware uploads. Connections are served one after the
// other; the server ends by itself after a number of connections or a lifetime, and the destructor
// stops and joins its thread.
//
//   QuarnSim sim;
//   sim.setPanelSize(64, 48);
//   sim.pushStatus({3, 1});          // answers of "status" in order; the last one repeats
//   sim.pushFrameReply({QuarnSim::FrameFault::STALL, 300});
//   sim.start();
//   ... link.connect("127.0.0.1", sim.port(), 0) ...
//   EXPECT_EQ(sim.errors(), "");
//
// Frame n (any n below the highest frame count reported so far, or set) holds the pixels
// pixel(x, y, n) of quarnPattern.h, sent row by row; the status words, when set, fill the first columns
// of the first row.
//
// Playing a capture by itself (setCapturePlay, the program's way): each "init" starts a capture
// (numbered from 0, the pattern's capture number). The panel then reports itself ready with one frame
// while the library tests the download; the library's temperature check after that first frame is the
// unit's permission to expose: the panel takes a frame every frameMs for exposureMs, then reports the
// enable line low with all its frames. The faults of the options (simFaults.h) apply to the frame bytes
// of a capture (headers included), counted from its "init".
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/simFaults.h"
#include "common/simIo.h"
#include "common/simProgram.h"
#include "quarn/quarnPattern.h"

namespace vexil::sim {

class QuarnSim {
public:
    using Options = LibraryServeOptions;

    // A capture the panel plays by itself (see above).
    struct CapturePlay {
        int frames = 4;          // frames of the capture, the exposed one last
        int exposureMs = 1000;   // from the permission to the enable line low
    };

    // One answer of "status".
    struct Status {
        enum Kind {
            NORMAL,          // status sensorstatus=<state> fcaptured=<frames>
            NO_FCAPTURED,    // without the frame count
            BAD_FCAPTURED,   // fcaptured=x
            NO_SENSORSTATUS, // without the state
            SILENT,          // no answer
            CLOSE,           // the connection is closed instead
        };
        int state = 0;
        int frames = 0;
        Kind kind = NORMAL;
    };

    enum class FrameFault {
        NONE,
        BAD_SECOND_WORD,  // header (n, 1, len)
        SHORT_HEADER,     // 6 header bytes, then nothing
        STALL,            // half the pixels, a pause of pauseMs, then the rest
        HALF_THEN_SILENT, // half the pixels, then nothing
        CLOSE_MID,        // half the pixels, then the connection is closed
        SLOW_CHUNKS,      // chunks of chunkBytes with pauseMs between them
    };
    struct FrameReply {
        FrameFault fault = FrameFault::NONE;
        int pauseMs = 0;
        int chunkBytes = 0;
    };

    // A scripted answer line that replaces the built-in one.
    struct Reply {
        std::string line; // sent with "\n" appended
        bool silent = false;
        bool close = false;
        int delayMs = 0;

        static Reply text(const std::string& l)
        {
            Reply r;
            r.line = l;
            return r;
        }
        static Reply silence()
        {
            Reply r;
            r.silent = true;
            return r;
        }
        static Reply closeNow()
        {
            Reply r;
            r.close = true;
            return r;
        }
    };

    QuarnSim();
    explicit QuarnSim(const Options& options);
    ~QuarnSim();
    QuarnSim(const QuarnSim&) = delete;
    QuarnSim& operator=(const QuarnSim&) = delete;

    // Binds and starts serving; port() is valid afterwards.
    void start();
    void stop();
    int port() const { return m_loop.port(); }
    bool running() const { return m_loop.running(); }

    static std::uint16_t pixel(int x, int y, int frame, int capture = 0) { return quarnSimPixel(x, y, frame, capture); }

    void setCapturePlay(const CapturePlay& play);
    // Captures begun so far ("init" while playing).
    int captures() const;

    void setPanelSize(int w, int h);
    void setDevInfo(const std::string& serial, const std::string& version, int bootTemp16, int currentTemp16);
    void pushStatus(const Status& s);
    void setFramesAvailable(int n);
    void pushFrameReply(const FrameReply& r);
    // Words for the first columns of the first row; word 12 carries the frame number.
    void setStatusWords(const std::vector<std::uint16_t>& words);
    // One-shot (push) and lasting (set) answers of a command, by its first word.
    void pushReply(const std::string& cmd, const Reply& r);
    void setReply(const std::string& cmd, const Reply& r);
    // Firmware: the answer to "updatesoftware", and the report sent delayMs after the last byte;
    // the panel then reboots (closes the connection) with the new version.
    void setFlashAnswer(const std::string& line);
    void setFlashResult(const std::string& line, int delayMs);
    void setVersionAfterFlash(const std::string& version);
    // Closes the current connection (or the next one when none is served); with refuse, the listening socket is closed first so that
    // reconnects are refused.
    void dropLink(bool refuseReconnects);

    // Lines received, without their "\n".
    std::vector<std::string> commands() const;
    int count(const std::string& cmd) const;
    int sq() const;
    bool xrayDone() const;
    std::string firmware() const;
    // Bytes of each receive while the firmware came in: the sender's chunks, when it paused between them.
    std::vector<std::size_t> firmwareReads() const;
    int connections() const { return m_loop.connections(); }
    // Empty when every command was expected and every frame asked for existed.
    std::string errors() const;

private:
    enum class Outcome { GO_ON, CLOSE, STOP };

    void serve(int fd);
    bool nextLine(int fd, std::string& buf, std::string& line);
    // reads, when given, gets the size of each receive.
    bool readRaw(int fd, std::string& buf, std::size_t n, std::string& out, std::vector<std::size_t>* reads = nullptr);
    Outcome handle(int fd, std::string& buf, const std::string& line);
    Outcome answerStatus(int fd, bool xrayDone);
    // The played capture's status answer now.
    Status playedStatus();
    Outcome sendFrame(int fd, int frame, int offset, int dataLen);
    Outcome firmwareUpload(int fd, std::string& buf, long long size);
    bool sendAll(int fd, const char* p, std::size_t n);
    bool sendLine(int fd, const std::string& line);
    bool pause(int ms) const;
    bool expired() const;
    void addError(const std::string& e);

    Options m_options;
    io::ServeLoop m_loop;
    std::atomic<bool> m_drop{false};

    mutable std::mutex m_mutex;
    int m_w = 64;
    int m_h = 48;
    std::string m_serial = "QS0001";
    std::string m_version = "1.0.0";
    int m_bt = 480;
    int m_ct = 512;
    std::deque<Status> m_status;
    Status m_lastStatus;
    int m_available = 0;
    std::deque<FrameReply> m_frameReplies;
    std::vector<std::uint16_t> m_statusWords;
    std::map<std::string, std::deque<Reply>> m_once;
    std::map<std::string, Reply> m_set;
    std::string m_flashAnswer = "flash status=oktoreceive";
    std::string m_flashResult = "flash status=completed mstime=8123";
    int m_flashDelayMs = 0;
    std::string m_versionAfterFlash;
    std::vector<std::string> m_commands;
    int m_sq = -1;
    bool m_xrayDone = false;
    std::string m_firmware;
    std::vector<std::size_t> m_firmwareReads;
    std::string m_errors;

    // The capture played by itself (under m_mutex).
    enum class Phase { NONE, ARMED, TESTED, EXPOSING, DONE };
    bool m_playing = false;
    CapturePlay m_play;
    Phase m_phase = Phase::NONE;
    long long m_exposedAt = 0;
    int m_captures = 0;
    // The current capture's frame stream (server thread only).
    StreamFaults m_stream;
};

} // namespace vexil::sim
