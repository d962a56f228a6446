// Messages of the reconstruction PC: decode with the link's tables, read every argument as the link
// does, print, hand over the pixels and encode what was kept.
#include "sensor/reco/recoMsg.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace vexil::sensor::reco;

// One message object passes through every step, and the decode result is only checked against the
// input's size, so the later steps also run after a decode that got nowhere. Only VhException is
// caught; another exception type ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10000)
        return 0;
    // The heap copy has exactly the input's length, so ASan reports a read even one byte past it.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size)
        std::memcpy(buf.get(), data, size);
    RecoMsg msg;
    const int r = msg.decodeMsg(buf.get(), static_cast<int>(size));
    if (r > static_cast<int>(size))
        __builtin_trap();
    msg.toStr();
    for (int id = 0; id < msg::ARG_ID_COUNT; ++id) {
        const auto argId = static_cast<msg::ArgId>(id);
        for (size_t n = 0; n < 4; ++n) {
            // Caught per read, so a throw at one index still leaves the remaining indexes and ids
            // to be tried.
            try {
                switch (msg.getArgType(argId)) {
                case vexil::utils::ARG_TYPE_INT: {
                    vexil::utils::ParsedArg<int> v;
                    msg.getArg(argId, v, n);
                    break;
                }
                case vexil::utils::ARG_TYPE_DOUBLE: {
                    vexil::utils::ParsedArg<double> v;
                    msg.getArg(argId, v, n);
                    break;
                }
                case vexil::utils::ARG_TYPE_BIN: {
                    vexil::utils::ParsedArg<char*> v;
                    msg.getArg(argId, v, n);
                    if (v.present && v.length > 0 && v.value) {
                        // Volatile keeps the otherwise unused read from being optimised away; a
                        // length of 5 reads value[4].
                        volatile char last = v.value[v.length - 1]; // the whole payload is readable
                        (void)last;
                    }
                    break;
                }
                default: break;
                }
            } catch (const vexil::VhException&) {
            }
        }
    }
    try {
        msg.makeEncodedMsg();
        auto it = msg.findArg(msg::ARG_IMG_DATA, 0);
        if (it != msg.args().end() && it->type == vexil::utils::ARG_TYPE_BIN)
            std::unique_ptr<char[]> pixels(it->extractBin());
        // The extracted pixels are already freed here, so this encoding must not touch them. It is
        // skipped if the first one throws.
        msg.makeEncodedMsg();
    } catch (const vexil::VhException&) {
    }
    return 0;
}
