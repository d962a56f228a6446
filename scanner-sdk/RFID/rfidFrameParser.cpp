/*
 * Collects received bytes in a linear queue and cuts tag frames out of it. Receive appends a piece
 * and calls parse, which consumes from readQueue_start until fewer than 11 bytes remain; those
 * wait for the next packet. The callback may call ExpectReply, which the next round of the parse
 * loop acts on.
 */
#include "scanner-sdk/RFID/rfidFrameParser.h"

#include <algorithm>
#include <cstring>

// Bytes ending in 01 02 after six zeros give 258; a first byte of 0x80 or more gives a negative
// number.
int64_t RFIDValue(const unsigned char id[8])
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | id[i];
    return static_cast<int64_t>(v);
}

void TRFIDFrameParser::Receive(const unsigned char* data, size_t size, const FrameFn& onFrame)
{
    if (!data || size == 0 || (size == 1 && data[0] == '*'))
        return;
    while (size > 0) {
        if (readQueue_stop == QUEUE_SIZE) {
            // Parsing leaves fewer than a frame's bytes: move them to the front.
            const int pending = readQueue_stop - readQueue_start;
            // At most 10 bytes are pending here, so at least 993 become free and the loop always
            // advances.
            std::memmove(readQueue, readQueue + readQueue_start, size_t(pending));
            readQueue_start = 0;
            readQueue_stop = pending;
        }
        const size_t n = std::min(size, size_t(QUEUE_SIZE - readQueue_stop));
        std::memcpy(readQueue + readQueue_stop, data, n);
        readQueue_stop += static_cast<int>(n);
        data += n;
        size -= n;
        parse(onFrame);
    }
}

void TRFIDFrameParser::skipToFF()
{
    while (readQueue_start < readQueue_stop && readQueue[readQueue_start] != 0xFF)
        ++readQueue_start;
    if (readQueue_start < readQueue_stop)
        ++readQueue_start; // the FF itself
}

void TRFIDFrameParser::parse(const FrameFn& onFrame)
{
    while (readQueue_stop - readQueue_start >= FRAME_SIZE) {
        if (waitReply) {
            skipToFF();
            waitReply = false;
            continue;
        }
        // Only leading "*" bytes are dropped; the same value inside an identifier is kept.
        while (readQueue_start < readQueue_stop && readQueue[readQueue_start] == '*')
            ++readQueue_start;
        if (readQueue_stop - readQueue_start < FRAME_SIZE)
            break;
        const unsigned char* p = readQueue + readQueue_start;
        if (p[0] == 0xAA && p[1] == 0x08) {
            unsigned char id[8];
            std::memcpy(id, p + 2, sizeof id);
            readQueue_start += FRAME_SIZE;
            if (onFrame)
                onFrame(id);
            continue;
        }
        skipToFF();
        waitReply = false;
    }
    if (readQueue_start == readQueue_stop)
        readQueue_start = readQueue_stop = 0;
}
