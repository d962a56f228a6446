#pragma once
// The simulated control box on its USB modem: a pty whose slave the library opens (through a link
// named like the box's modem device) while the simulator owns the master and serves the USB serial
// framing of a ControlBoxSim: bare 7-byte commands (or "SET_PAR ...", "SEN_CMD n", "NEW_REG r v"),
// replies of a 12-byte acknowledgement "NAME_XXX LLLL" plus body, bulk transfers in blocks with a
// 10-byte header (CD AB, LE length, LE sequence with the last-block bit) each waiting for the
// library's "BLK_ACK", "CMD_NAK" or "BRK_IMG". A "GET_GMP" is followed by the gain map in two
// transfers (the first of 0x3FF000 bytes), a "GET_MET" by the metadata; after "STR_IMG" the image
// goes out as soon as the box fires (state 4), or with Options::imageAfterStatus after the status
// reply that announced it. The box's faults (ControlBoxSim::faults) play on an image's payload bytes:
// pauses, noise, silence from a byte on (the box answers nothing more), a cut (the master is closed,
// as a hang-up); ignoreStop takes a "BRK_IMG" without an answer (during a transfer: as an
// acknowledgement), and silentHandshake never answers at all. Unplugging closes the master (the
// library's reads and writes then fail with EIO). The slave is held open and left with the pty's own line settings, so
// that tests see what the library sets and restores. Every wait is bounded; the destructor unplugs
// and joins the thread.
#include "controlbox/controlBoxSim.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexil::sim {

class ControlBoxPty {
public:
    static constexpr std::size_t GAIN_MAP_FIRST_PART = 0x3FF000;

    struct Options {
        // Payload bytes per block of a transfer the simulator cuts itself.
        std::size_t blockBytes = 16384;
        // How long a block waits for the library's answer before the transfer is given up.
        int answerWaitMs = 10000;
        int lifetimeMs = 60000;
        // The image waits until a status reply has announced it (4 or 5) and no command is pending,
        // as a box whose PC polls its state while it waits; otherwise it goes out as soon as the box
        // fires.
        bool imageAfterStatus = false;
    };

    // One block as sent: its header fields and payload (declaredLength < 0: the payload's size).
    struct Block {
        std::uint32_t sequence = 0;
        bool last = false;
        std::string payload;
        std::uint16_t sfd = 0xABCD;
        long long declaredLength = -1;
    };

    explicit ControlBoxPty(ControlBoxSim& box);
    ControlBoxPty(ControlBoxSim& box, const Options& options);
    ~ControlBoxPty();
    ControlBoxPty(const ControlBoxPty&) = delete;
    ControlBoxPty& operator=(const ControlBoxPty&) = delete;

    // Opens the pty and starts serving; false when no pty can be had.
    bool plug();
    // Stops serving and closes the master, as pulling the box's cable.
    void unplug();
    bool plugged() const { return m_master.load() >= 0; }
    // The slave's path, and the simulator's own descriptor of it (open until destruction).
    const std::string& ttyPath() const { return m_tty; }
    int slaveFd() const { return m_slave; }
    // Makes link a symbolic link to the slave.
    bool linkAs(const std::string& link) const;

    // The next transfer goes out as exactly these blocks in order, the next one after each answer
    // whatever it was, in place of blocks cut from its payload. Each call scripts one transfer.
    void pushBlocks(std::vector<Block> blocks);
    // The library's answers to blocks, in order.
    std::vector<std::string> blockAnswers() const;
    bool waitForBlockAnswers(std::size_t n, int ms) const;
    // Bytes of the library that were no command (dropped).
    std::size_t junkBytes() const { return m_junk.load(); }

    // Wire records.
    static std::string ack(const std::string& name, const std::string& body);
    static std::string header(std::uint16_t sfd, std::uint32_t length, std::uint32_t sequence);

private:
    void run(int master, int wake);
    // Takes the commands complete in m_in; false when the simulator must stop.
    bool takeCommands(int master, int wake);
    bool serve(int master, int wake, const std::string& line);
    // One transfer; false when the simulator must stop.
    bool sendTransfer(int master, int wake, const ControlBoxSim::Answer& bulk, const std::string& data);
    // The library's answer to a block: its 7 bytes, or empty after the wait (or a stop).
    std::string awaitAnswer(int master, int wake);
    bool writeAll(int master, int wake, const std::string& bytes);
    // A block's payload under the program's faults (pauses, noise, silence or a cut from a byte on),
    // what went out appended to wire; next says where the stream ended.
    bool writeFaulted(int master, int wake, StreamFaults& stream, const std::string& payload, std::string& wire,
                      StreamFaults::Next& next);
    // Reads what the master has into m_in; -1 when it failed or the simulator stops.
    int readSome(int master, int wake, int pollMs);
    bool expired() const;
    void record(const std::string& answer);

    ControlBoxSim& m_box;
    Options m_options;
    void closeMaster();

    std::atomic<int> m_master{-1};
    int m_slave = -1;
    int m_wake = -1;
    std::string m_tty;
    std::thread m_thread;
    long long m_deadline = 0;
    std::atomic<bool> m_closeRequested{false};
    bool m_stopSeen = false;
    std::atomic<std::size_t> m_junk{0};

    // Serving thread only.
    std::string m_in;
    long long m_lastInMs = 0;
    bool m_imagingStarted = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<std::vector<Block>> m_scripted;
    std::vector<std::string> m_answers;
};

} // namespace vexil::sim
