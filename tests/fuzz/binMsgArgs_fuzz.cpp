// Tagged-argument messages from the reconstruction PC: decode, then print and encode what was kept.
#include "utils/binMsgArgs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Feeds one input through a tagged-argument decoder as a whole message, then through printing,
// argument lookup and re-encoding on the same object. FuzzMsg supplies the id tables the base
// template asks for, with ids outside the two messages and five arguments turned into the NONE
// values and -1. A decode that claims more bytes than it was given traps.
enum FMsgId { FM_NONE = -1, FM_A = 1, FM_B = 2 };
enum FArgId { FA_NONE = -1, FA_INT = 1, FA_FLT, FA_DBL, FA_BIN, FA_ODD };

class FuzzMsg : public vexil::utils::BinMsgArgs<FMsgId, FArgId> {
public:
    // FA_INT to FA_BIN give 0 to 3, while FA_ODD gives 7, a type outside that run.
    int getArgType(FArgId id) const override { return id == FA_ODD ? 7 : static_cast<int>(id) - 1; }
    const char* getMsgName(FMsgId) const override { return "fuzz"; }
    const char* getArgName(FArgId id) const override { return id == FA_NONE ? "Null" : "arg"; }
    bool validateMsgId(int id) const override { return id == FM_A || id == FM_B; }
    bool validateArgId(int id) const override { return id >= FA_INT && id <= FA_ODD; }
    int convertMsgId(int raw, FMsgId& id) const override
    {
        id = validateMsgId(raw) ? static_cast<FMsgId>(raw) : FM_NONE;
        return id == FM_NONE ? -1 : 0;
    }
    int convertArgId(int raw, FArgId& id) const override
    {
        id = validateArgId(raw) ? static_cast<FArgId>(raw) : FA_NONE;
        return id == FA_NONE ? -1 : 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10000)
        return 0;
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size)
        std::memcpy(buf.get(), data, size);
    FuzzMsg msg;
    const int r = msg.decodeMsg(buf.get(), static_cast<int>(size));
    if (r > static_cast<int>(size))
        __builtin_trap();
    // Printing stays outside the try block, so an exception from it ends the run, whereas a
    // VhException from getArg or makeEncodedMsg is accepted.
    msg.toStr();
    try {
        vexil::utils::ParsedArg<char*> bin;
        msg.getArg(FA_BIN, bin);
        if (bin.present && bin.length > 0 && bin.value) {
            volatile char last = bin.value[bin.length - 1]; // the whole payload is readable
            (void)last;
        }
        msg.makeEncodedMsg();
    } catch (const vexil::VhException&) {
    }
    return 0;
}
