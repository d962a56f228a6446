/*
 * Implements the parts of the frame message that need no template: buffer ownership, error
 * logging, typed access to the argument and text output, plus the small frame writer. A message
 * takes a buffer by constructor or assign, decode fills in id, length and element count, and the
 * arg functions then read the bytes in place. What type and count a message has comes from the
 * derived class's virtual functions. BinMsgSimple is separate: it appends big-endian bytes to a
 * stream and reads values back from a string.
 */
#include "utils/binMsgBase.h"

#include "core/logBase.h"

#include <algorithm>
#include <stdexcept>

namespace vexil::utils {

// The function name is a parameter so that a helper can log under its caller's name. Without a
// logger nothing is printed, and the do/while makes the macro a single statement after an if.
#define MLOG_IN(func, ...)                                                        \
    do {                                                                          \
        if (m_log)                                                                \
            m_log->print(::vexil::LS_ERR, func, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
#define MLOG(...) MLOG_IN(__func__, __VA_ARGS__)

namespace binmsg {
void throwOverflow(long size, unsigned long idx)
{
    throw VH_EXCEPTION("Buffer overflow, size: %d, req idx: %d.", static_cast<int>(size), static_cast<int>(idx));
}
} // namespace binmsg

std::string BinMsgBase::Codec<std::string>::decode(const char* begin, const char* end, unsigned long)
{
    // An empty range is accepted and gives an empty string; a null or reversed one throws.
    if (!begin || !end || end < begin)
        binmsg::throwOverflow((begin && end) ? static_cast<long>(end - begin) : 0, 0);
    const void* nul = std::memchr(begin, 0, static_cast<size_t>(end - begin));
    return std::string(begin, nul ? static_cast<const char*>(nul) : end);
}

BinMsgBase::BinMsgBase()
    : m_buf(nullptr), m_bufLen(0), m_owned(false), m_msgId(0), m_msgLen(0), m_argCnt(0), m_valid(false),
      m_log(nullptr)
{
}

// Stores the buffer without decoding it. With owned set, buf must come from new[], since it is
// released with delete[]. A len below 3 makes decode return 2.
BinMsgBase::BinMsgBase(const char* buf, int len, bool owned)
    : m_buf(buf), m_bufLen(len), m_owned(owned), m_msgId(0), m_msgLen(0), m_argCnt(0), m_valid(false),
      m_log(nullptr)
{
}

// The decoded fields are copied as well, so the copy needs no decode of its own. A buffer that is
// not owned is shared and must outlive both messages.
BinMsgBase::BinMsgBase(const BinMsgBase& o)
    : m_buf(o.m_buf), m_bufLen(o.m_bufLen), m_owned(false), m_msgId(o.m_msgId), m_msgLen(o.m_msgLen),
      m_argCnt(o.m_argCnt), m_valid(o.m_valid), m_log(o.m_log)
{
    // An owned buffer is copied so that each message frees its own.
    if (o.m_owned && o.m_buf && o.m_bufLen > 0) {
        char* copy = new char[static_cast<size_t>(o.m_bufLen)];
        std::memcpy(copy, o.m_buf, static_cast<size_t>(o.m_bufLen));
        m_buf = copy;
        m_owned = true;
    }
}

BinMsgBase& BinMsgBase::operator=(const BinMsgBase& o)
{
    if (this == &o)
        return *this;
    const char* buf = o.m_buf;
    bool owned = false;
    if (o.m_owned && o.m_buf && o.m_bufLen > 0) {
        // The new block is allocated before the old one is freed, so a failed allocation leaves
        // this message unchanged.
        char* copy = new char[static_cast<size_t>(o.m_bufLen)];
        std::memcpy(copy, o.m_buf, static_cast<size_t>(o.m_bufLen));
        buf = copy;
        owned = true;
    }
    freeBuf();
    m_buf = buf;
    m_bufLen = o.m_bufLen;
    m_owned = owned;
    m_msgId = o.m_msgId;
    m_msgLen = o.m_msgLen;
    m_argCnt = o.m_argCnt;
    m_valid = o.m_valid;
    m_log = o.m_log;
    return *this;
}

BinMsgBase::~BinMsgBase() { freeBuf(); }

// Leaves m_buf pointing at the freed block, so assign and operator= must replace it straight
// afterwards. Clearing m_owned prevents a second delete.
void BinMsgBase::freeBuf()
{
    if (m_owned)
        delete[] m_buf;
    m_owned = false;
}

void BinMsgBase::assign(const char* buf, int len, bool owned)
{
    // Must come before init, which clears the pointer and the ownership flag without freeing
    // anything.
    freeBuf();
    init();
    m_buf = buf;
    // A null buffer or a negative len becomes length 0, and a null buffer is never marked as
    // owned.
    m_bufLen = buf && len > 0 ? len : 0;
    m_owned = owned && buf;
}

// Hook for derived classes with state of their own to reset. An override has to call this one,
// because the base fields are private.
void BinMsgBase::init()
{
    resetFields();
}

int BinMsgBase::decode()
{
    // Passing *this as a BinMsgBase makes decodeFrame use the virtual table functions, so each
    // derived class is checked against its own ids and counts.
    return decodeFrame(*this);
}

// Bytes 05 00 09 in a 4-byte buffer announce 9 bytes, so decodeFrame passes 3 and the log shows
// buf 4, msglen 9. Results 1 and 2 are returned without coming here.
int BinMsgBase::decodeFailed(int result) const
{
    const char* func = "decode";
    switch (result) {
    case 3: MLOG_IN(func, "Too short buf: %d, msglen: %d.", m_bufLen, m_msgLen); break;
    case 4: MLOG_IN(func, "Invalid msgId: %d.", m_msgId); break;
    case 5: MLOG_IN(func, "Invalid msgLen: %d.", m_msgLen); break;
    case 6: MLOG_IN(func, "Invalid array, argCnt: %d, msgLen: %d.", m_argCnt, m_msgLen); break;
    default: break;
    }
    return result;
}

const char* BinMsgBase::typeName(int code)
{
    switch (code) {
    case TYPE_UNDEF: return "undef";
    case TYPE_VOID: return "void";
    case TYPE_UINT8: return "uint8";
    case TYPE_UINT16: return "uint16";
    case TYPE_UINT32: return "uint32";
    case TYPE_INT8: return "int8";
    case TYPE_INT16: return "int16";
    case TYPE_INT32: return "int32";
    case TYPE_FLOAT: return "float";
    case TYPE_DOUBLE: return "double";
    case TYPE_STR: return "str";
    case TYPE_BIN: return "bin";
    default: return "?";
    }
}

// elementSizeIn repeats this calculation for classes that do not override it, so both must change
// together.
int BinMsgBase::argTypeSize() const { return typeSize(argType()); }

const char* BinMsgBase::argTypeName() const { return typeName(argType()); }

// Null when the buffer cannot hold a header. With exactly 3 bytes, begin and end are equal and the
// range is empty.
const char* BinMsgBase::argBegin() const { return m_buf && m_bufLen >= HEADER_SIZE ? m_buf + HEADER_SIZE : nullptr; }

const char* BinMsgBase::argEnd() const { return m_buf && m_bufLen >= HEADER_SIZE ? m_buf + m_bufLen : nullptr; }

// Compares with the type the derived class reports, not with anything in the frame. It does not
// look at isValid(), so check decode's result first.
void BinMsgBase::checkType(int code) const
{
    if (argType() != code)
        throw VH_EXCEPTION("msgid: %d, type mismatch.", m_msgId);
}

// A count of 1 is a single value and belongs to arg(). Before a decode the count is 0, so this
// throws then too.
void BinMsgBase::checkArray(int code) const
{
    checkType(code);
    if (m_argCnt <= 1)
        throw VH_EXCEPTION("msgid: %d not an array.", m_msgId);
}

template <>
unsigned char BinMsgBase::arg<unsigned char>() const
{
    checkType(TYPE_UINT8);
    // Reads element 0; the codec throws if the buffer ends before it.
    return Codec<unsigned char>::decode(argBegin(), argEnd(), 0);
}

template <>
unsigned short BinMsgBase::arg<unsigned short>() const
{
    checkType(TYPE_UINT16);
    return Codec<unsigned short>::decode(argBegin(), argEnd(), 0);
}

template <>
short BinMsgBase::arg<short>() const
{
    checkType(TYPE_INT16);
    // The two bytes are joined as unsigned and then cast, so FF FE reads as -2.
    return Codec<short>::decode(argBegin(), argEnd(), 0);
}

template <>
float BinMsgBase::arg<float>() const
{
    checkType(TYPE_FLOAT);
    return Codec<float>::decode(argBegin(), argEnd(), 0);
}

template <>
std::string BinMsgBase::arg<std::string>() const
{
    checkType(TYPE_STR);
    if (!argBegin())
        binmsg::throwOverflow(0, 0);
    return Codec<std::string>::decode(argBegin(), argEnd(), 0);
}

template <>
const char* BinMsgBase::arg<const char*>() const
{
    checkType(TYPE_BIN);
    if (!argBegin())
        binmsg::throwOverflow(m_bufLen, 0);
    // Points into the message's buffer, with no copy and no terminator added. It is usable while
    // that buffer lives, and argLen() gives the number of argument bytes.
    return argBegin();
}

template <>
unsigned short BinMsgBase::argArr<unsigned short>(int idx) const
{
    checkArray(TYPE_UINT16);
    // The count limits the index here, and the codec checks the buffer's end as well. Element 2
    // lies at bytes 7 and 8 of the frame: 3 for the header plus 2 * 2.
    if (idx < 0 || idx >= m_argCnt)
        throw VH_EXCEPTION("Too high idx: %d, max: %d.", idx, m_argCnt);
    return Codec<unsigned short>::decode(argBegin(), argEnd(), static_cast<unsigned long>(idx));
}

template <>
int BinMsgBase::argArr<unsigned char>(unsigned char* out, int n) const
{
    checkArray(TYPE_UINT8);
    const int cnt = std::min(n, m_argCnt);
    // Comes before the null test, so asking for zero elements is allowed without an output buffer.
    if (cnt <= 0)
        return 0;
    if (!out)
        throw VH_EXCEPTION("Null output buffer.");
    for (int i = 0; i < cnt; ++i)
        out[i] = Codec<unsigned char>::decode(argBegin(), argEnd(), static_cast<unsigned long>(i));
    return cnt;
}

void BinMsgBase::argStr(std::ostream& os, unsigned long idx) const
{
    // Index 0 always passes, because a single argument may have a count of 0 or 1. The max keeps a
    // negative count from becoming a huge unsigned limit.
    if (idx != 0 && idx >= static_cast<unsigned long>(std::max(m_argCnt, 0))) {
        os << "Invalid idx: " << idx;
        return;
    }
    const char* b = argBegin();
    const char* e = argEnd();
    switch (argType()) {
    case TYPE_UNDEF:
    case TYPE_VOID: os << argTypeName(); break;
    // Binary data prints nothing; operator<< shows just its type name.
    case TYPE_BIN: break;
    case TYPE_UINT8: Codec<unsigned char>::print(os, b, e, idx); break;
    case TYPE_UINT16: Codec<unsigned short>::print(os, b, e, idx); break;
    case TYPE_UINT32: Codec<unsigned int>::print(os, b, e, idx); break;
    case TYPE_INT8: Codec<signed char>::print(os, b, e, idx); break;
    case TYPE_INT16: Codec<short>::print(os, b, e, idx); break;
    case TYPE_INT32: Codec<int>::print(os, b, e, idx); break;
    case TYPE_FLOAT: Codec<float>::print(os, b, e, idx); break;
    case TYPE_DOUBLE: Codec<double>::print(os, b, e, idx); break;
    case TYPE_STR:
        if (!b)
            binmsg::throwOverflow(0, idx);
        Codec<std::string>::print(os, b, e, idx);
        break;
    default: os << "?"; break;
    }
}

// Two uint16 elements 5 and 7 print as index: name(uint16[2]): [0]=5, [1]=7. Null index or name
// strings print as empty, and a void message ends after its name.
std::ostream& operator<<(std::ostream& os, const BinMsgBase& msg)
{
    const char* index = msg.msgIndex();
    const char* name = msg.msgName();
    os << (index ? index : "") << ": " << (name ? name : "");
    const int type = msg.argType();
    const char* typeName = msg.argTypeName();
    if (type == BinMsgBase::TYPE_BIN) {
        os << "(" << typeName << ")";
    } else if (type == BinMsgBase::TYPE_VOID) {
    } else if (msg.argCnt() > 1) {
        const int cnt = msg.argCnt();
        os << "(" << typeName << "[" << cnt << "]): " << "[0]=";
        msg.argStr(os, 0);
        for (int i = 1; i < cnt; ++i) {
            os << ", [" << i << "]=";
            msg.argStr(os, static_cast<unsigned long>(i));
        }
    } else {
        os << "(" << typeName << "): ";
        msg.argStr(os, 0);
    }
    return os;
}

std::string BinMsgBase::toStr() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

// ---- BinMsgSimple

namespace {
// Writes the low n bytes of v, highest first: 300 with n = 2 gives 01 2C. put writes raw bytes,
// unaffected by the stream's formatting.
void putBe(std::ostream& os, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        os.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Copies the bit pattern instead of converting the number: 1.0f gives 0x3F800000, sent as 3F 80 00
// 00.
uint32_t floatBits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Big-endian value of n bytes at pos; std::out_of_range when any lies outside s.
uint64_t getBe(const std::string& s, long pos, int n)
{
    // Rejected before the cast to size_t would turn it into a huge index.
    if (pos < 0)
        throw std::out_of_range("BinMsgSimple: negative position");
    // Each step shifts the earlier bytes up by eight bits, so 01 2C becomes 1 and then 256 + 44 =
    // 300. The at() call does the upper bounds check.
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | static_cast<unsigned char>(s.at(static_cast<size_t>(pos) + static_cast<size_t>(i)));
    return v;
}
} // namespace

void BinMsgSimple::encodeMsg(unsigned char id)
{
    putBe(m_ss, id, 1);
    // The length field counts the header, so 3 means no argument.
    putBe(m_ss, 3, 2);
}

template <>
void BinMsgSimple::encodeMsg<unsigned char>(unsigned char id, unsigned char v)
{
    putBe(m_ss, id, 1);
    // 3 header bytes plus 1 for the value; the variants below write 5 and 7 for values of 2 and 4
    // bytes. Each call appends, so several calls leave frames back to back in the stream.
    putBe(m_ss, 4, 2);
    putBe(m_ss, v, 1);
}

template <>
void BinMsgSimple::encodeMsg<unsigned short>(unsigned char id, unsigned short v)
{
    putBe(m_ss, id, 1);
    putBe(m_ss, 5, 2);
    putBe(m_ss, v, 2);
}

template <>
void BinMsgSimple::encodeMsg<float>(unsigned char id, float v)
{
    putBe(m_ss, id, 1);
    putBe(m_ss, 7, 2);
    putBe(m_ss, floatBits(v), 4);
}

// The encodeVal functions append a bare value with no header, and the length field of a frame
// already written is not adjusted.
template <>
void BinMsgSimple::encodeVal<unsigned char>(unsigned char v)
{
    putBe(m_ss, v, 1);
}

template <>
void BinMsgSimple::encodeVal<unsigned short>(unsigned short v)
{
    putBe(m_ss, v, 2);
}

template <>
void BinMsgSimple::encodeVal<float>(float v)
{
    putBe(m_ss, floatBits(v), 4);
}

template <>
unsigned char BinMsgSimple::decodeVal<unsigned char>(const std::string& s, int pos)
{
    return static_cast<unsigned char>(getBe(s, pos, 1));
}

// pos counts from the start of s, header included. encodeMsg with id 9 and the unsigned short 300
// writes 09 00 05 01 2C, and reading at pos 3 gives 300 back.
template <>
unsigned short BinMsgSimple::decodeVal<unsigned short>(const std::string& s, int pos)
{
    return static_cast<unsigned short>(getBe(s, pos, 2));
}

template <>
float BinMsgSimple::decodeVal<float>(const std::string& s, int pos)
{
    const uint32_t bits = static_cast<uint32_t>(getBe(s, pos, 4));
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Needs four bytes from pos on; if one is missing, getBe throws and no partial list is returned.
template <>
std::vector<unsigned char> BinMsgSimple::decodeArr<unsigned char>(const std::string& s, int pos)
{
    std::vector<unsigned char> v;
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<unsigned char>(getBe(s, static_cast<long>(pos) + i, 1)));
    return v;
}

template <>
std::vector<unsigned short> BinMsgSimple::decodeArr<unsigned short>(const std::string& s, int pos)
{
    // Elements are 2 bytes apart, so the four values cover pos to pos + 7.
    std::vector<unsigned short> v;
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<unsigned short>(getBe(s, static_cast<long>(pos) + 2 * i, 2)));
    return v;
}

} // namespace vexil::utils
