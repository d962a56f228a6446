#pragma once
// Vocabulary of the X-ray unit's binary metadata records: the table of all 256 record ids and the
// framed message specialised by it.
#include <cstdint>
#include <ostream>

#include "utils/binMsgBase.h"

namespace vexil::xray::orvex {

struct Packet {
    int32_t id;      // 999: no packet with this id
    int32_t argType; // BinMsgBase::ArgTypeCode, or BinMsg::TYPE_SENSITIVITY
    const char* name;
    int32_t argCnt;
    char idx[4]; // own table index as three digits
};

class Packets {
public:
    static constexpr int NO_PACKET = 999;
    static constexpr int SIZE = 256;

    Packets();
    // Throws VhException "Too high idx: %d." for i >= 256 (or negative).
    const Packet& operator[](int i) const;

private:
    void set(int id, int type, const char* name, int cnt);
    Packet m_p[SIZE];
};

// The library's one table.
const Packets& packets();

class BinMsg : public vexil::utils::BinMsgBase {
public:
    static constexpr int TYPE_SENSITIVITY = 20;

    struct Sensitivity {
        int32_t signal;
        float dose;
        int32_t signalC;
        float doseC;
    };

    BinMsg() = default;
    BinMsg(const char* buf, int len, bool owned) : BinMsgBase(buf, len, owned) {}

    bool isValidMsgId(int id) const override;
    const char* msgName() const override;
    const char* msgIndex() const override;
    int argCnt() const override;
    int argType() const override;
    int argTypeSize() const override;
    const char* argTypeName() const override;
    void argStr(std::ostream& os, unsigned long idx) const override;
};

std::ostream& operator<<(std::ostream& os, const BinMsg::Sensitivity& s);

} // namespace vexil::xray::orvex

namespace vexil::utils {
template <>
struct BinMsgBase::Codec<vexil::xray::orvex::BinMsg::Sensitivity> {
    static vexil::xray::orvex::BinMsg::Sensitivity decode(const char* begin, const char* end, unsigned long idx);
    static void print(std::ostream& os, const char* begin, const char* end, unsigned long idx);
};
} // namespace vexil::utils
