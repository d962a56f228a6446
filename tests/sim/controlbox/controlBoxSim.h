#pragma once
// Simulated control box of the intraoral sensor: the box's command set and imaging states, shared by
// every transport that carries it (the TCP line protocol of ControlBoxTcp, the USB bulk endpoints of
// ControlBoxUsb). A transport hands each command line to handle() and frames the Answer it gets;
// tests script the box's values and faults here and read back every command it received.
//
//   ControlBoxSim box;
//   box.setSensorParams('2', 1000, 1500, "SN:ABCDEF 00000002 00026402");
//   box.pushStatus(3);                       // answers of "GET_STS" in order, then the state
//   box.pushReply("GET_STS", ControlBoxSim::Reply::strayThen("\r\n"));
//   ControlBoxTcp tcp(box); tcp.start();
//   ... link.initSession("127.0.0.1", 5000) with the port seam on tcp.port() ...
//   EXPECT_EQ(box.count("ACK_END"), 1); EXPECT_EQ(box.errors(), "");
//
// Imaging states (driven unless scripted): 7 until SET_PAR and SET_RDY, then 0 (sensor changed),
// 3 after STR_IMG, 4 when the test fires (at once for a dark frame: SET_PAR's last value 1), 5 while
// the image is sent, 6 after it (not before GET_STS has reported 4 or 5 once); BRK_IMG cuts a transfer (6) and otherwise brings the box back to 7
// from 0, 3 and 6.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/simFaults.h"
#include "controlbox/controlboxPattern.h"

namespace vexil::sim {

class ControlBoxSim {
public:
    // How a bulk transfer is sent.
    struct BulkPlan {
        enum Kind {
            FULL,        // all bytes
            STOP_AFTER,  // afterBytes, then silence
            CLOSE_AFTER, // afterBytes, then the link is dropped
        };
        Kind kind = FULL;
        std::size_t afterBytes = 0;
        std::size_t chunkBytes = 65536; // rounded down to whole 512-byte packets over USB
        int gapMs = 0;                  // between chunks

        // How many of size bytes are sent.
        std::size_t limit(std::size_t size) const { return kind == FULL ? size : std::min(size, afterBytes); }
    };

    // What a command gets. The transport sends stray, then name (+ " " + values) or raw, then the
    // line end, then data; a bulk answer's data is a bulk transfer sent by plan.
    struct Answer {
        bool silent = false;
        bool close = false;
        std::string name;
        std::string values;
        std::string raw;
        std::string stray;
        int strayGapMs = 0;
        bool lfcr = false;
        int delayMs = 0;
        std::string data;
        bool bulk = false;
        // The bulk data is a captured frame (the transports apply the program's faults to it).
        bool image = false;
        BulkPlan plan;

        // The reply line with its line end, without stray bytes and data.
        std::string line() const;
    };

    // A scripted answer that replaces or alters the built one.
    struct Reply {
        enum Kind {
            SILENT,      // no answer
            CLOSE,       // the link is dropped instead
            RAW,         // text sent as the whole line (a foreign or short reply)
            STRAY,       // text sent before the built reply
            LF_CR,       // the built reply ends in LF CR
            WRONG_ECHO,  // SEN_CMD answers another value
            DELAY,       // the built reply after delayMs
        };
        Kind kind = SILENT;
        std::string text;
        int delayMs = 0;

        static Reply silence() { return Reply{SILENT, "", 0}; }
        static Reply closeNow() { return Reply{CLOSE, "", 0}; }
        static Reply raw(const std::string& line) { return Reply{RAW, line, 0}; }
        static Reply strayThen(const std::string& bytes, int gapMs = 30) { return Reply{STRAY, bytes, gapMs}; }
        static Reply lfcr() { return Reply{LF_CR, "", 0}; }
        static Reply wrongEcho() { return Reply{WRONG_ECHO, "", 0}; }
        static Reply delayed(int ms) { return Reply{DELAY, "", ms}; }
    };

    ControlBoxSim();

    // ---- script
    void setState(int state);
    int state() const;
    // Answers of "GET_STS" in order before the state is reported again.
    void pushStatus(int state);
    void setVersion(const std::string& text);
    void setFpgaVersion(const std::string& hex);
    void setSensorParams(char type, unsigned a, unsigned b, const std::string& ident);
    void setMetaCal(const std::string& text);
    void setGainMap(const std::vector<std::uint16_t>& words);
    // Image bytes as sent (16-bit little-endian pixels).
    void setImageBytes(const std::string& bytes);
    // A width × height test image of pixel(x, y); columnMajor sends it as width runs of height
    // pixels (the transposed delivery).
    void setTestImage(int width, int height, bool columnMajor);
    static std::uint16_t pixel(int x, int y) { return controlboxSimPixel(x, y, 0); }
    // Each image sent is capture n of the pattern (controlboxPattern.h), n counting from 0.
    void setPatternImage(int width, int height, bool columnMajor);
    // Frames sent (or begun) so far.
    int captures() const;
    // The faults of simFaults.h for the frames this box sends; none by default.
    void setFaults(const Faults& faults);
    Faults faults() const;
    void setImagingParams(int first, unsigned second);
    void setRegVal(const std::string& text);
    void setLogText(const std::string& text);
    // The payload of the next bulk transfers in order (before the image or gain map).
    void pushBulkPayload(const std::string& bytes);
    void pushBulkPlan(const BulkPlan& plan);
    // One-shot (push) and lasting (set) replacements of a command's answer, by command name.
    void pushReply(const std::string& cmd, const Reply& r);
    void setReply(const std::string& cmd, const Reply& r);
    // The exposure starts: state 4.
    void fire();

    // ---- transports
    Answer handle(const std::string& line);
    // A bulk transfer ended: sent bytes of the total, and whether a break stopped it.
    void bulkEnded(std::size_t sent, std::size_t total, bool broken);
    // A bulk transfer the box starts by itself (its USB modem and XML-RPC links send without a
    // request): what "BLK_DAT" with count would carry (count < 0: all of it), no command recorded.
    Answer startBulk(long long count = -1);
    // "GET_GMP" was answered and the gain map is the next bulk transfer.
    bool gainMapPending() const;
    // GET_STS has reported the exposure (4) or transfer (5) of the current image.
    bool transferReported() const;

    // ---- observations
    // Command lines received, without their line end.
    std::vector<std::string> commands() const;
    int count(const std::string& name) const;
    // The values of the commands with that name ("ACK_BLK 000219000" -> "000219000").
    std::vector<std::string> argsOf(const std::string& name) const;
    std::string regText() const;
    // Empty when every command was one the box knows.
    std::string errors() const;
    void addError(const std::string& e);

    static std::string commandName(const std::string& line);

private:
    Answer build(const std::string& name, const std::string& args, const std::string& line);
    Answer bulkAnswer(long long count);

    mutable std::mutex m_mutex;
    int m_state = 7;
    std::deque<int> m_status;
    bool m_paramsSet = false;
    bool m_darkFrame = false;
    bool m_gainMapNext = false;
    bool m_imageBulk = false; // the running bulk transfer carries the image
    // GET_STS has reported the exposure or transfer state of the current image; the image has gone
    // out but state 6 waits until it has.
    bool m_xferReported = false;
    bool m_doneAfterReport = false;
    std::string m_version = "VHC 2.4.1";
    std::string m_fpga = "90";
    char m_type = '2';
    unsigned m_a = 1000;
    unsigned m_b = 1500;
    std::string m_ident = "SN:ABCDEF 00000002 00026402";
    std::string m_metaCal = "Gain:1.0;Offset:12;";
    std::vector<std::uint16_t> m_gainMap;
    std::string m_image;
    int m_patternW = 0;
    int m_patternH = 0;
    bool m_patternColumns = false;
    int m_captures = 0;
    Faults m_faults;
    int m_iprFirst = 400;
    unsigned m_iprSecond = 120;
    std::string m_regVal = "00 11 22 33";
    std::string m_regText;
    std::string m_logText = "box log";
    std::deque<std::string> m_payloads;
    std::deque<BulkPlan> m_plans;
    std::map<std::string, std::deque<Reply>> m_once;
    std::map<std::string, Reply> m_set;
    std::vector<std::string> m_commands;
    std::string m_errors;
};

} // namespace vexil::sim
