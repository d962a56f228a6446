// Text replies of the X-ray unit and the flat panel.
#include "utils/textMsg.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10000)
        return 0;
    const std::string in(reinterpret_cast<const char*>(data), size);
    vexil::utils::TextMsg msg("\r\n", ":=");
    unsigned long end = 0;
    msg.parse(in, end);
    // npos passes as an end position; any other value may equal the input's length but not exceed
    // it: for 10 bytes, 10 passes and 11 traps.
    if (end != std::string::npos && end > in.size())
        __builtin_trap();
    for (int i = 0; i < msg.size(); ++i) {
        std::string v;
        int n = 0;
        msg.getValue(i, v);
        msg.getValueInt(i, n, 0);
        // Looks the entry up by its own id; the index found is not compared with i.
        msg.getIdx(msg.getId(i).c_str());
    }
    msg.toStr();
    return 0;
}
