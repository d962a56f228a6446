#pragma once
// The register texts of a sensor's metadata file ([REGISTERS] of "<serial>meta.cal"): the register
// settings "REG00".."REG63" ("[1A]=101101": address in hexadecimal, value in binary digits), the
// older sensors' 12-bit values "D0".."D8", "B1", "B6", "B7" (binary digits) and the list of registers
// whose values the box reports after the image ("READREGS": hexadecimal addresses separated by
// blanks).
#include <cstddef>
#include <string>

namespace vexil::vhc::regs {

// A register setting longer than this is cut before it is parsed.
constexpr std::size_t REG_TEXT_MAX = 39;
// Only the first 13 characters of a "D"/"B" value are read.
constexpr std::size_t OLD_VALUE_MAX = 13;
// A READREGS text this long or longer is refused.
constexpr std::size_t READREGS_MAX = 64;

enum class RegParse {
    NotRegister, // does not start with '[': skipped without a word
    Bad,         // starts with '[' but is no valid setting
    Ok,
};

struct RegSetting {
    int address = 0;
    unsigned long long value = 0;
};

// "[<hex digits>]=<binary digits>..." with an address of at most 255 and at least one binary digit;
// digits after the first non-binary character are ignored.
RegParse parseRegSetting(const std::string& text, RegSetting& out);

// The first 13 characters read as a binary number the way strtoul does; 0 when they start with no
// binary digit.
unsigned long parseOldRegisterValue(const std::string& text);

enum class ReadRegs {
    None,       // shorter than 2 characters
    TooLong,    // 64 characters or more
    BadToken,   // the first token is no hexadecimal number followed by a blank, a control or the end
    BadAddress, // the first address is above 0xFF or in 0xA0..0xAF, 0xC0..0xCF, 0xE0..0xFF
    Ok,
};

// Checks a READREGS text; on Ok, toSend is the whole text when the first token is followed by a blank
// and at least one more character, else the first token alone.
ReadRegs parseReadRegs(const std::string& text, std::string& toSend);

} // namespace vexil::vhc::regs
