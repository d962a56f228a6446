// The RFID reader's input parser on arbitrary bytes, cut into packets by the input itself: no
// read or write outside the queue, and fewer than a frame's bytes pending after each packet.
#include "scanner-sdk/RFID/rfidFrameParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TRFIDFrameParser parser;
    size_t pos = 0;
    while (pos < size) {
        const size_t chunk = 1 + data[pos] % 64; // packet lengths from the input itself
        const size_t n = chunk < size - pos ? chunk : size - pos;
        parser.Receive(data + pos, n, [&](const unsigned char*) {
            if (data[pos] & 1)
                parser.ExpectReply();
        });
        if (parser.readQueue_start < 0 || parser.readQueue_start > parser.readQueue_stop ||
            parser.readQueue_stop > TRFIDFrameParser::QUEUE_SIZE || parser.Pending() >= TRFIDFrameParser::FRAME_SIZE)
            std::abort();
        pos += n;
    }
    return 0;
}
