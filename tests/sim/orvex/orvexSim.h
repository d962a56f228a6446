#pragma once
// Simulated X-ray unit: the text-protocol core (tests/sim/common) with the unit's commands, both those
// of the X-ray unit link and those of the line-sensor device (login, lock, versions, heads, sensor
// enquiry and initialisation, the capture set-up). Each command's answer can be scripted: its text, a
// delay before it, silence, a close of the connection, or the text cut into parts sent apart.
//
// After "grab" the unit streams: a reply scripted for "grab" (Reply::text(bytes, false)) is sent as the
// stream's packets. While it streams, the PC's binary messages ([length u8][type u8][payload]) are read
// and recorded (messages()); the stop message (2, 0) ends the stream with an abort packet, and "stop"
// (4 bytes, no line end, in any state) is answered "STOPPED BY REQUEST".
//
// A streamer takes over the stream after "grab" instead: it sends the unit's packets itself and reads
// the PC's messages between them (Stream::await). When it returns, the unit has ended the stream and
// reads text again.
//
//   sim.pushStreamer([](OrvexSim::Stream& st) {
//       st.send(OrvexSim::record(1, OrvexSim::be16(1)));                  // status: exposing
//       st.await([](const auto& m) { return !m.empty(); }, 2000);         // the PC's first message
//       st.send(OrvexSim::tail());
//   });
//
// Connections are served one after the other; the server ends by itself after the options' number of
// connections or lifetime. The destructor stops and joins the server thread.
//
//   OrvexSim sim;
//   sim.setPassword("PassWord");
//   sim.push("zrxl", OrvexSim::Reply::text("booting\r\n"));   // next "zrxl" only
//   sim.set("conn", OrvexSim::Reply::text("3DV2 CEPH\r\n"));   // every "conn"
//   sim.start();                                               // localhost=127.0.0.1:<port>/PassWord
//
// Line-sensor captures (orvexLineStream.cpp): with setLineCaptures, every "grab" that no streamer
// takes plays a whole capture of the older sensor generations on its own, sized by the last "dpwr <head>
// 1" and "setp binn <b>", its pixels those of orvexLinePattern.h, under the faults of the options.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/textProtocolSim.h"

namespace vexil::sim {

class OrvexSim : public TextProtocolSim {
public:
    // The unit's side of a capture's binary phase, on the server thread.
    class Stream {
    public:
        Stream(OrvexSim& sim, int fd, std::string& buf) : m_sim(sim), m_fd(fd), m_buf(buf) {}
        // The bytes as they are; false when the PC is gone or the simulator stops.
        bool send(const std::string& bytes);
        // Reads and records the PC's messages until pred holds on all messages so far or ms pass;
        // pred's last value.
        bool await(const std::function<bool(const std::vector<std::string>&)>& pred, int ms);
        // The PC's messages of this stream so far.
        std::vector<std::string> messages() const;
        int fd() const { return m_fd; }

    private:
        OrvexSim& m_sim;
        int m_fd;
        std::string& m_buf;
        std::size_t m_first = 0;
        friend class OrvexSim;
    };
    using Streamer = std::function<void(Stream&)>;

    OrvexSim();
    explicit OrvexSim(const Options& options);
    ~OrvexSim() override;

    void setUnitState(int state, int errc = 0);

    // Decoded texts of the last patient command, and the library version after "dvrs".
    std::string patientName() const;
    std::string patientId() const;
    std::string vexilVersion() const;
    // The PC's binary messages of the streams so far, each whole (length byte first).
    std::vector<std::string> messages() const;
    bool streaming() const;
    // The next "grab" is served by this streamer (one per grab, in order).
    void pushStreamer(Streamer streamer);
    // Asked first for every command without a scripted answer, with the lock held: true when it gave
    // the answer. What a unit carries and plays by itself hooks in here (orvexUnitPlay.h).
    using ReplyHook = std::function<bool(const std::string& key, const std::string& line, Reply& r)>;
    void setReplyHook(ReplyHook hook);

    static std::string tail() { return std::string("\x03\x00\x03", 3); }

    // ---- Line-sensor captures (orvexLineStream.cpp)
    // columns: image columns of each capture, 0 for the mode's raw width.
    void setLineCaptures(bool on, int columns = 0);
    // Captures begun so far.
    int lineCaptures() const;

protected:
    void beforeAnswer(const std::string& key, const std::string& line, int fd, std::string& buf) override;
    Reply deviceReply(const std::string& key, const std::string& line) override;
    bool beforeLine(int fd, std::string& buf) override;
    bool onLine(int fd, std::string& buf, const std::string& key, const std::string& line) override;
    void onConnect() override;

private:
    // Records the complete binary messages at the front of buf; false when the PC is gone. A stop
    // message ends the stream (an abort packet answers it unless a streamer runs it).
    bool takeMessages(int fd, std::string& buf, bool answerStop);

    // ---- Line-sensor captures (orvexLineStream.cpp)
    struct LineCaptures {
        bool on = false;
        int columns = 0;
        int head = 1;
        int binning = 4;
        int served = 0;
        // Binary messages the PC may still send after a stream ended (a stop that crossed the tail).
        bool afterStream = false;
    };
    bool servesLineCaptures() const;
    // The head and binning a capture set-up names.
    void noteLineCommand(const std::string& key, const std::string& line);
    // One capture after "grab"; false ends the connection.
    bool serveLineCapture(int fd, std::string& buf);
    // The PC's messages at the front of buf during a line capture; stop tells which stop came (0 none,
    // 1 the stop message, 2 the text "stop"). False when more bytes are needed.
    bool takeLineMessages(std::string& buf, int& stop);
    // After a line capture: binary messages before the next command are recorded and dropped.
    void dropStrayMessages(std::string& buf);
    LineCaptures m_line;

    int m_state = 2;
    int m_errc = 0;
    bool m_streaming = false;
    std::string m_patientName;
    std::string m_patientId;
    std::string m_vexilVersion;
    std::vector<std::string> m_messages;
    std::deque<Streamer> m_streamers;
    ReplyHook m_replyHook;
};

} // namespace vexil::sim
