#pragma once
// One message of the layer-stack channel to the reconstruction computer, in the tagged frame of the
// reconstruction link (host byte order): int32 total size, int32 type, then per parameter int32 id,
// int32 kind (0 int32, 1 float, 2 double, 3 bytes), int32 length and the value. The message and
// parameter ids are those of sensor/reco/recoMsg.h.
//
// The parser keeps this channel's own rules: a size field that differs from the bytes received gives
// an empty message of type 0; parameters are read while 16 bytes of the message remain.
#include <cstdint>
#include <vector>

namespace vexil {

class CVHHovlandMessage {
public:
    struct Param {
        int32_t id = 0;
        int32_t kind = 0;
        int32_t length = 0;
        int32_t intValue = 0;
        float floatValue = 0;
        double doubleValue = 0;
        std::vector<uint8_t> data; // kind 3
    };

    // Type -1, size 0.
    CVHHovlandMessage();
    // An empty message of the type (size 8).
    explicit CVHHovlandMessage(int type);
    // Parses size received bytes (bytes may be null for size 0).
    CVHHovlandMessage(int size, const uint8_t* bytes);
    virtual ~CVHHovlandMessage();

    void addParam(int id, int kind, int length, int value);
    void addParam(int id, int kind, int length, float value);
    void addParam(int id, int kind, int length, double value);

    // 8 + the sum of 12 + length over the parameters.
    int getMessageSize() const;
    int getMessageType() const { return m_type; }
    void setType(int type) { m_type = type; }
    // The received byte count after parsing.
    int receivedSize() const { return m_size; }
    // In insertion order.
    const std::vector<Param>& getParams() const { return m_params; }
    // The bytes and length of the first kind-3 parameter with the id; null and 0 without one.
    const uint8_t* getDataPtr(int id) const;
    int getDataSize(int id) const;
    // The message serialised afresh; valid until the next call.
    const uint8_t* makeMessage();

private:
    int32_t m_type;
    int32_t m_size;
    std::vector<Param> m_params;
    std::vector<uint8_t> m_buffer;
};

} // namespace vexil
