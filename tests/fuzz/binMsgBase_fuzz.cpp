// Frames of the X-ray unit's metadata: one decode of the whole input, then a walk over it as a
// sequence, printing every frame.
#include "utils/binMsgBase.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

class FuzzMsg : public vexil::utils::BinMsgBase {
public:
    // Ids 1-15: argument type = id % 12, count 1 for odd ids and 3 for even ones.
    bool isValidMsgId(int id) const override { return id >= 1 && id <= 15; }
    const char* msgName() const override { return "fuzz"; }
    const char* msgIndex() const override { return "F"; }
    int argCnt() const override { return msgId() % 2 ? 1 : 3; }
    int argType() const override { return msgId() % 12; }
};

void use(const FuzzMsg& m)
{
    try {
        m.toStr();
        if (!m.isValid())
            return;
        switch (m.argType()) {
        case FuzzMsg::TYPE_UINT8: m.arg<unsigned char>(); break;
        case FuzzMsg::TYPE_UINT16:
            m.arg<unsigned short>();
            if (m.argCnt() > 1)
                m.argArr<unsigned short>(m.argCnt() - 1);
            break;
        case FuzzMsg::TYPE_INT16: m.arg<short>(); break;
        case FuzzMsg::TYPE_FLOAT: m.arg<float>(); break;
        case FuzzMsg::TYPE_STR: m.arg<std::string>(); break;
        default: break;
        }
    } catch (const vexil::VhException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10000)
        return 0;
    // An exact-size copy, so that any read past the input is caught.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size)
        std::memcpy(buf.get(), data, size);
    const int len = static_cast<int>(size);

    FuzzMsg one;
    one.assign(buf.get(), len, false);
    one.decode();
    use(one);

    vexil::utils::BinMsgSeqT<FuzzMsg> seq(buf.get(), len);
    for (auto it = seq.begin(); it != seq.end(); ++it)
        use(*it);
    return 0;
}
