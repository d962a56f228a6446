/*
 * Parses three kinds of register text: a bracketed setting, an older plain binary value and a
 * request to read registers. The functions keep no state between calls; two of them report the
 * kind of problem through an enum, and the setting is written only on success.
 */
#include "vhc/sensorRegisters.h"
#include "utils/strings.h"

#include <cstdlib>

namespace vexil::vhc::regs {

namespace {

bool isBinaryDigit(char c) { return c == '0' || c == '1'; }

// Hexadecimal digits from pos on: their count, the value capped above 0xFFFF.
std::size_t readHex(const std::string& text, std::size_t pos, unsigned& value)
{
    value = 0;
    std::size_t n = 0;
    for (; pos + n < text.size(); ++n) {
        const int d = utils::hexDigitValue(text[pos + n]);
        if (d < 0)
            break;
        // Stops growing once above 0xFFFF, so a long run of digits cannot wrap round to a small
        // address, yet the digits are still counted.
        if (value <= 0xFFFF)
            value = value * 16 + static_cast<unsigned>(d);
    }
    return n;
}

} // namespace

// "[1F]=101" gives address 31 and value 5. Text without the leading bracket is NotRegister rather
// than Bad, and characters after the binary digits are ignored.
RegParse parseRegSetting(const std::string& full, RegSetting& out)
{
    const std::string text = full.substr(0, REG_TEXT_MAX);
    if (text.empty() || text[0] != '[')
        return RegParse::NotRegister;
    unsigned address = 0;
    const std::size_t digits = readHex(text, 1, address);
    std::size_t pos = 1 + digits;
    // pos is at most text.size(), so compare cannot throw when the text ends after the digits.
    if (digits == 0 || text.compare(pos, 2, "]=") != 0 || address > 255)
        return RegParse::Bad;
    pos += 2;
    unsigned long long value = 0;
    std::size_t bits = 0;
    for (; pos < text.size() && isBinaryDigit(text[pos]); ++pos, ++bits)
        value = (value << 1) | static_cast<unsigned>(text[pos] - '0');
    if (bits == 0)
        return RegParse::Bad;
    out.address = static_cast<int>(address);
    out.value = value;
    return RegParse::Ok;
}

unsigned long parseOldRegisterValue(const std::string& text)
{
    const std::string head = text.substr(0, OLD_VALUE_MAX);
    // Conversion stops at the first character that is not a binary digit: "1011x" gives 11, and
    // text without digits gives 0.
    return std::strtoul(head.c_str(), nullptr, 2);
}

ReadRegs parseReadRegs(const std::string& text, std::string& toSend)
{
    toSend.clear();
    if (text.size() < 2)
        return ReadRegs::None;
    if (text.size() >= READREGS_MAX)
        return ReadRegs::TooLong;
    unsigned address = 0;
    const std::size_t digits = readHex(text, 0, address);
    if (digits == 0)
        return ReadRegs::BadToken;
    // Unsigned, so that bytes from 0x80 on do not pass as control characters in the test below; 0
    // stands for the end of the text.
    const unsigned char after = digits < text.size() ? static_cast<unsigned char>(text[digits]) : 0;
    if (!(after == 0 || after == ' ' || after < 0x20 || after == 0x7F))
        return ReadRegs::BadToken;
    // Refuses A0 to AF, C0 to CF and E0 to FF; B0 to BF and D0 to DF pass.
    const unsigned high = address >> 4;
    if (address > 0xFF || high == 0xA || high == 0xC || high == 0xE || high == 0xF)
        return ReadRegs::BadAddress;
    // "1F 20" is sent whole, while "1F " and "1F" with a line end are both sent as "1F".
    if (after == ' ' && digits + 1 < text.size())
        toSend = text;
    else
        toSend = text.substr(0, digits);
    return ReadRegs::Ok;
}

} // namespace vexil::vhc::regs
