#pragma once
// The RFID reader's input: tag frames "AA 08 <8 identifier bytes> <closing byte>" (11 bytes),
// idle "*" bytes, and replies or noise that end with FF. Bytes are collected in a 1003-byte
// queue until at least a frame's worth is there; a frame split over packets is assembled.
#include <cstddef>
#include <cstdint>
#include <functional>

class TRFIDFrameParser {
public:
    static constexpr int QUEUE_SIZE = 1003;
    static constexpr int FRAME_SIZE = 11;
    // Called for each tag frame with its 8 identifier bytes as received.
    using FrameFn = std::function<void(const unsigned char id[8])>;

    // Takes one packet of received bytes. A packet that is a single "*" is ignored. Input that
    // does not fit the queue is taken in pieces, each parsed before the next, so none is lost.
    void Receive(const unsigned char* data, size_t size, const FrameFn& onFrame);
    // The reader answers the mute command: its reply, up to FF, is skipped.
    void ExpectReply() { waitReply = true; }
    int Pending() const { return readQueue_stop - readQueue_start; }

    bool waitReply = false;
    unsigned char readQueue[QUEUE_SIZE] = {};
    int readQueue_start = 0;
    int readQueue_stop = 0;

private:
    void parse(const FrameFn& onFrame);
    void skipToFF();
};

// The identifier bytes read as a big-endian 64-bit number.
int64_t RFIDValue(const unsigned char id[8]);
