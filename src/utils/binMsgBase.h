#pragma once
// Binary frame of the X-ray unit's metadata: 1-byte id, big-endian 16-bit length (header
// included), then the typed big-endian argument. The message tables live in derived classes.
#include "core/VhException.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vexil {
class LogBase;
}

namespace vexil::utils {

class BinMsgBase {
public:
    // Argument type codes returned by argType().
    enum ArgTypeCode {
        TYPE_UNDEF = 0,
        TYPE_VOID = 1,
        TYPE_UINT8 = 2,
        TYPE_UINT16 = 3,
        TYPE_UINT32 = 4,
        TYPE_INT8 = 5,
        TYPE_INT16 = 6,
        TYPE_INT32 = 7,
        TYPE_FLOAT = 8,
        TYPE_DOUBLE = 9,
        TYPE_STR = 10,
        TYPE_BIN = 11,
    };
    static constexpr int HEADER_SIZE = 3;

    // Element readers: element idx of size S lies at begin + idx * S. decode throws
    // "Buffer overflow" when it does not lie wholly before end. Specialise for further types.
    template <typename T>
    struct Codec;

    BinMsgBase();
    BinMsgBase(const char* buf, int len, bool owned);
    BinMsgBase(const BinMsgBase& other);
    BinMsgBase& operator=(const BinMsgBase& other);
    virtual ~BinMsgBase();

    // Frees an owned buffer, resets everything but the logger, takes the new buffer.
    virtual void assign(const char* buf, int len, bool owned);
    // 0 valid; 1 no buffer; 2 buffer below 3 bytes; 3 length field beyond the buffer; 4 unknown
    // id; 5 length field below 3; 6 array longer than the frame.
    virtual int decode();
    // assign(buf, len, false) and decode() of a message whose own type is M, with the calls bound at
    // compile time: a frame walk runs both for every frame, where virtual calls cost more than the
    // checks. Overrides in M are honoured.
    template <typename M>
    void assignAs(const char* buf, int len)
    {
        if constexpr (std::is_same_v<decltype(&M::assign), void (BinMsgBase::*)(const char*, int, bool)> &&
                      std::is_same_v<decltype(&M::init), void (BinMsgBase::*)()>) {
            if (m_owned)
                delete[] m_buf;
            resetFields();
            m_buf = buf;
            m_bufLen = buf && len > 0 ? len : 0;
        } else {
            static_cast<M&>(*this).M::assign(buf, len, false);
        }
    }
    template <typename M>
    int decodeAs()
    {
        if constexpr (std::is_same_v<decltype(&M::decode), int (BinMsgBase::*)()>)
            return decodeFrame(static_cast<const M&>(*this));
        else
            return static_cast<M&>(*this).M::decode();
    }
    // assignAs<M>(buf, len) then decodeAs<M>(): one step of a frame walk. Where M keeps the base's
    // assign, init and decode, a frame that decodes cleanly is checked from the header's bytes and
    // taken with each field written once; any other frame goes through both calls, so that its
    // fields, result and log line are theirs.
    template <typename M>
    [[gnu::always_inline]] inline int assignDecodeAs(const char* buf, int len);
    virtual bool isValidMsgId(int id) const = 0;
    virtual const char* msgName() const = 0;
    virtual const char* msgIndex() const = 0;
    virtual int argCnt() const = 0;
    virtual int argType() const = 0;
    virtual int argTypeSize() const;
    virtual const char* argTypeName() const;
    virtual void argStr(std::ostream& os, unsigned long idx) const;
    virtual std::string toStr() const;
    virtual void init();

    void logger(LogBase* log) { m_log = log; }
    LogBase* logger() const { return m_log; }

    int msgId() const { return m_msgId; }
    int msgLen() const { return m_msgLen; }
    int argLen() const { return m_msgLen - HEADER_SIZE; }
    bool isValid() const { return m_valid; }
    const char* buf() const { return m_buf; }
    int bufLen() const { return m_bufLen; }

    // The single argument as T: unsigned char, unsigned short, short, float, std::string,
    // const char* (pointer to the first argument byte).
    template <typename T>
    T arg() const;
    // Element idx of a uint16 array.
    template <typename T>
    T argArr(int idx) const;
    // Copies the first min(n, count) elements of a uint8 array; returns how many.
    template <typename T>
    int argArr(T* out, int n) const;

    static int typeSize(int code)
    {
        switch (code) {
        case TYPE_UINT8:
        case TYPE_INT8: return 1;
        case TYPE_UINT16:
        case TYPE_INT16: return 2;
        case TYPE_UINT32:
        case TYPE_INT32:
        case TYPE_FLOAT: return 4;
        case TYPE_DOUBLE: return 8;
        default: return 0;
        }
    }
    static const char* typeName(int code);

protected:
    // decode's checks; the table calls go to Table's own members (virtual ones for BinMsgBase).
    template <typename Table>
    [[gnu::always_inline]] inline int decodeFrame(const Table& table);
    template <typename Table>
    static bool validIdIn(const Table& table, int id)
    {
        if constexpr (std::is_same_v<Table, BinMsgBase>)
            return table.isValidMsgId(id);
        else
            return table.Table::isValidMsgId(id);
    }
    template <typename Table>
    static int countIn(const Table& table)
    {
        if constexpr (std::is_same_v<Table, BinMsgBase>)
            return table.argCnt();
        else
            return table.Table::argCnt();
    }
    template <typename Table>
    static int elementSizeIn(const Table& table)
    {
        if constexpr (std::is_same_v<Table, BinMsgBase>)
            return table.argTypeSize();
        else if constexpr (std::is_same_v<decltype(&Table::argTypeSize), int (BinMsgBase::*)() const>)
            return typeSize(table.Table::argType());
        else
            return table.Table::argTypeSize();
    }
    // The decoded count's elements fit the frame (a single argument always does).
    template <typename Table>
    bool arrayFits(const Table& table) const
    {
        return m_argCnt <= 1 ||
               static_cast<long>(m_msgLen) >= static_cast<long>(m_argCnt) * elementSizeIn(table) + HEADER_SIZE;
    }
    // assignDecodeAs's long way, kept out of the walk's loop.
    template <typename M>
    [[gnu::noinline]] int assignThenDecodeAs(const char* buf, int len);
    // Logs why decode failed; returns result.
    int decodeFailed(int result) const;

    // Argument bytes: from the frame's argument to the end of the buffer.
    const char* argBegin() const;
    const char* argEnd() const;
    void checkType(int code) const;
    void checkArray(int code) const;

private:
    void freeBuf();
    // init()'s work: no buffer, nothing decoded.
    void resetFields()
    {
        m_buf = nullptr;
        m_bufLen = 0;
        m_owned = false;
        m_msgId = 0;
        m_msgLen = 0;
        m_argCnt = 0;
        m_valid = false;
    }

    const char* m_buf;
    int m_bufLen;
    bool m_owned;
    int m_msgId;
    int m_msgLen;
    int m_argCnt;
    bool m_valid;
    LogBase* m_log;
};

std::ostream& operator<<(std::ostream& os, const BinMsgBase& msg);

namespace binmsg {
[[noreturn]] void throwOverflow(long size, unsigned long idx);

// Big-endian unsigned value of N bytes at p.
template <typename U, int N>
inline U readBe(const char* p)
{
    U v = 0;
    for (int i = 0; i < N; ++i)
        v = static_cast<U>((v << 8) | static_cast<unsigned char>(p[i]));
    return v;
}

template <int S>
inline const char* element(const char* begin, const char* end, unsigned long idx)
{
    const long size = (begin && end) ? static_cast<long>(end - begin) : 0;
    if (size < S || idx >= static_cast<unsigned long>(size) / S)
        throwOverflow(size, idx);
    return begin + idx * S;
}
} // namespace binmsg

template <typename Table>
int BinMsgBase::decodeFrame(const Table& table)
{
    m_valid = false;
    if (!m_buf)
        return 1;
    if (m_bufLen < HEADER_SIZE)
        return 2;
    m_msgId = static_cast<unsigned char>(m_buf[0]);
    m_msgLen = binmsg::readBe<int, 2>(m_buf + 1);
    if (m_msgLen > m_bufLen)
        return decodeFailed(3);
    if (!validIdIn(table, m_msgId))
        return decodeFailed(4);
    if (m_msgLen < HEADER_SIZE)
        return decodeFailed(5);
    m_argCnt = countIn(table);
    if (!arrayFits(table))
        return decodeFailed(6);
    m_valid = true;
    return 0;
}

template <typename M>
int BinMsgBase::assignDecodeAs(const char* buf, int len)
{
    if constexpr (std::is_same_v<decltype(&M::assign), void (BinMsgBase::*)(const char*, int, bool)> &&
                  std::is_same_v<decltype(&M::init), void (BinMsgBase::*)()> &&
                  std::is_same_v<decltype(&M::decode), int (BinMsgBase::*)()>) {
        const M& table = static_cast<const M&>(*this);
        if (!m_owned && buf && len >= HEADER_SIZE) {
            const int msgLen = binmsg::readBe<int, 2>(buf + 1);
            if (msgLen <= len && msgLen >= HEADER_SIZE) {
                // The table sees the frame as decode shows it.
                m_buf = buf;
                m_bufLen = len;
                m_msgId = static_cast<unsigned char>(buf[0]);
                m_msgLen = msgLen;
                if (validIdIn(table, m_msgId)) {
                    m_argCnt = countIn(table);
                    if (arrayFits(table)) {
                        m_valid = true;
                        return 0;
                    }
                }
            }
        }
    }
    return assignThenDecodeAs<M>(buf, len);
}

template <typename M>
int BinMsgBase::assignThenDecodeAs(const char* buf, int len)
{
    assignAs<M>(buf, len);
    return decodeAs<M>();
}
#define VEXIL_BINMSG_INT_CODEC(T, U, S, PRINTAS)                                           \
    template <>                                                                            \
    struct BinMsgBase::Codec<T> {                                                          \
        static T decode(const char* begin, const char* end, unsigned long idx)             \
        {                                                                                  \
            return static_cast<T>(binmsg::readBe<U, S>(binmsg::element<S>(begin, end, idx))); \
        }                                                                                  \
        static void print(std::ostream& os, const char* begin, const char* end, unsigned long idx) \
        {                                                                                  \
            os << static_cast<PRINTAS>(decode(begin, end, idx));                           \
        }                                                                                  \
    };

VEXIL_BINMSG_INT_CODEC(unsigned char, uint8_t, 1, unsigned)
VEXIL_BINMSG_INT_CODEC(unsigned short, uint16_t, 2, unsigned)
VEXIL_BINMSG_INT_CODEC(short, uint16_t, 2, int)
VEXIL_BINMSG_INT_CODEC(unsigned int, uint32_t, 4, unsigned)
VEXIL_BINMSG_INT_CODEC(int, uint32_t, 4, int)
#undef VEXIL_BINMSG_INT_CODEC

template <>
struct BinMsgBase::Codec<signed char> {
    static signed char decode(const char* begin, const char* end, unsigned long idx)
    {
        return static_cast<signed char>(*binmsg::element<1>(begin, end, idx));
    }
    // The byte's unsigned value (0 to 255), as the unit's tools show it.
    static void print(std::ostream& os, const char* begin, const char* end, unsigned long idx)
    {
        os << static_cast<unsigned>(static_cast<unsigned char>(decode(begin, end, idx)));
    }
};

template <>
struct BinMsgBase::Codec<float> {
    static float decode(const char* begin, const char* end, unsigned long idx)
    {
        const uint32_t bits = binmsg::readBe<uint32_t, 4>(binmsg::element<4>(begin, end, idx));
        float v;
        static_assert(sizeof v == sizeof bits, "IEEE single");
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    static void print(std::ostream& os, const char* begin, const char* end, unsigned long idx)
    {
        os << static_cast<double>(decode(begin, end, idx));
    }
};

template <>
struct BinMsgBase::Codec<double> {
    static double decode(const char* begin, const char* end, unsigned long idx)
    {
        const uint64_t bits = binmsg::readBe<uint64_t, 8>(binmsg::element<8>(begin, end, idx));
        double v;
        static_assert(sizeof v == sizeof bits, "IEEE double");
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    static void print(std::ostream& os, const char* begin, const char* end, unsigned long idx)
    {
        os << decode(begin, end, idx);
    }
};

template <>
struct BinMsgBase::Codec<std::string> {
    // Up to the first NUL or end; idx is not used.
    static std::string decode(const char* begin, const char* end, unsigned long idx);
    static void print(std::ostream& os, const char* begin, const char* end, unsigned long idx)
    {
        os << decode(begin, end, idx);
    }
};

template <>
unsigned char BinMsgBase::arg<unsigned char>() const;
template <>
unsigned short BinMsgBase::arg<unsigned short>() const;
template <>
short BinMsgBase::arg<short>() const;
template <>
float BinMsgBase::arg<float>() const;
template <>
std::string BinMsgBase::arg<std::string>() const;
template <>
const char* BinMsgBase::arg<const char*>() const;
template <>
unsigned short BinMsgBase::argArr<unsigned short>(int idx) const;
template <>
int BinMsgBase::argArr<unsigned char>(unsigned char* out, int n) const;

// Walks frames stored back to back. The buffer is not owned and must outlive the sequence.
template <typename M>
class BinMsgSeqT {
public:
    BinMsgSeqT(const char* buf, int len, bool flag = false, LogBase* log = nullptr)
        : m_buf(buf), m_len(buf && len > 0 ? len : 0), m_flag(flag), m_log(log)
    {
    }

    class const_iterator {
    public:
        // The end iterator makes no message: loops compare against a fresh one every step.
        const_iterator() : m_seq(nullptr), m_buf(nullptr), m_len(0), m_next(0), m_cur(-1), m_result(0) {}
        // The message lives outside the iterator: a message inside it would make the whole iterator
        // addressable, and the walk would carry its position through memory from frame to frame.
        // The sequence's bytes are copied too: the message's own pointer and length may alias the
        // sequence's, and the walk would read them again after every frame.
        explicit const_iterator(const BinMsgSeqT* seq)
            : m_seq(seq), m_buf(seq ? seq->m_buf : nullptr), m_len(seq ? seq->m_len : 0), m_next(0), m_cur(-1),
              m_msg(new M()), m_result(0)
        {
            m_msg->logger(seq ? seq->m_log : nullptr);
        }
        // A copy has a message of its own.
        const_iterator(const const_iterator& o)
            : m_seq(o.m_seq), m_buf(o.m_buf), m_len(o.m_len), m_next(o.m_next), m_cur(o.m_cur),
              m_msg(o.m_msg ? new M(*o.m_msg) : nullptr), m_result(o.m_result)
        {
        }
        const_iterator(const_iterator&&) noexcept = default;
        const_iterator& operator=(const const_iterator& o)
        {
            if (this != &o)
                *this = const_iterator(o);
            return *this;
        }
        const_iterator& operator=(const_iterator&&) noexcept = default;
        virtual ~const_iterator() = default;

        // Frames with an unknown id or a short array are stepped over (not valid); any other
        // frame error ends the walk, keeping its decode result.
        const_iterator& operator++()
        {
            if (!m_seq)
                throw VH_EXCEPTION("Null iterator.");
            if (m_next >= m_len) {
                toEnd();
                m_result = 0;
                return *this;
            }
            m_cur = m_next;
            M& msg = *m_msg;
            m_result = msg.template assignDecodeAs<M>(m_buf + m_next, m_len - m_next);
            if (m_result == 1 || m_result == 2 || m_result == 3 || m_result == 5 ||
                msg.msgLen() < BinMsgBase::HEADER_SIZE)
                toEnd();
            else
                m_next += msg.msgLen();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return m_seq == o.m_seq && m_next == o.m_next; }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }
        const M& operator*() const { return msg(); }
        const M* operator->() const { return &msg(); }
        const M& msg() const
        {
            if (m_msg)
                return *m_msg;
            static const M none;
            return none;
        }
        int offset() const { return m_cur; }
        int result() const { return m_result; }

    private:
        void toEnd()
        {
            m_seq = nullptr;
            m_next = 0;
        }

        const BinMsgSeqT* m_seq;
        const char* m_buf;
        int m_len;
        int m_next;
        int m_cur;
        std::unique_ptr<M> m_msg;
        int m_result;
    };

    const_iterator begin() const
    {
        const_iterator it(this);
        ++it;
        return it;
    }
    const_iterator end() const { return const_iterator(); }

    const char* buf() const { return m_buf; }
    int len() const { return m_len; }
    bool flag() const { return m_flag; }

private:
    const char* m_buf;
    int m_len;
    bool m_flag;
    LogBase* m_log;
};

// Writes small single-value frames of the same layout.
class BinMsgSimple {
public:
    void encodeMsg(unsigned char id);
    template <typename T>
    void encodeMsg(unsigned char id, T v);
    template <typename T>
    void encodeVal(T v);
    // Big-endian value at byte pos of s; std::out_of_range when a byte lies outside s.
    template <typename T>
    static T decodeVal(const std::string& s, int pos);
    template <typename T>
    static std::vector<T> decodeArr(const std::string& s, int pos); // four values

    std::string str() const { return m_ss.str(); }
    std::stringstream& stream() { return m_ss; }

private:
    std::stringstream m_ss;
};

template <>
void BinMsgSimple::encodeMsg<unsigned char>(unsigned char id, unsigned char v);
template <>
void BinMsgSimple::encodeMsg<unsigned short>(unsigned char id, unsigned short v);
template <>
void BinMsgSimple::encodeMsg<float>(unsigned char id, float v);
template <>
void BinMsgSimple::encodeVal<unsigned char>(unsigned char v);
template <>
void BinMsgSimple::encodeVal<unsigned short>(unsigned short v);
template <>
void BinMsgSimple::encodeVal<float>(float v);
template <>
unsigned char BinMsgSimple::decodeVal<unsigned char>(const std::string& s, int pos);
template <>
unsigned short BinMsgSimple::decodeVal<unsigned short>(const std::string& s, int pos);
template <>
float BinMsgSimple::decodeVal<float>(const std::string& s, int pos);
template <>
std::vector<unsigned char> BinMsgSimple::decodeArr<unsigned char>(const std::string& s, int pos);
template <>
std::vector<unsigned short> BinMsgSimple::decodeArr<unsigned short>(const std::string& s, int pos);

} // namespace vexil::utils
