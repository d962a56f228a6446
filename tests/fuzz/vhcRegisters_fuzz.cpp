// Texts the control-box device reads from files: the register settings, register values and
// register read list of a sensor's metadata file, and the per-workstation map files.
//
// Input: byte 0 picks the reader, the rest is the text.
#include "vhc/mapFile.h"
#include "vhc/sensorRegisters.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace vexil::vhc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        regs::RegSetting s;
        const regs::RegParse r = regs::parseRegSetting(text, s);
        if (r == regs::RegParse::Ok && (s.address < 0 || s.address > 255 || text[0] != '['))
            __builtin_trap();
        if (r == regs::RegParse::NotRegister && !text.empty() && text[0] == '[')
            __builtin_trap();
        break;
    }
    case 1: {
        std::string list;
        const regs::ReadRegs r = regs::parseReadRegs(text, list);
        if (r == regs::ReadRegs::Ok) {
            if (list.empty() || list.size() >= regs::READREGS_MAX || text.compare(0, list.size(), list) != 0)
                __builtin_trap();
        } else if (!list.empty()) {
            __builtin_trap();
        }
        break;
    }
    case 2: regs::parseOldRegisterValue(text); break;
    default: {
        std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
        if (!f)
            return 0;
        std::string key;
        std::string value;
        int lines = 0;
        // Takes the third candidate line, so that several lines are read.
        if (findMapEntry(f, [&](const std::string&) { return ++lines == 3; }, key, value)) {
            if (key.size() + 1 + value.size() > MAP_LINE_MAX || key.find('=') != std::string::npos ||
                (key + value).find_first_of("\r\n") != std::string::npos)
                __builtin_trap();
        }
        std::fclose(f);
        maskPassword(value);
        break;
    }
    }
    return 0;
}
