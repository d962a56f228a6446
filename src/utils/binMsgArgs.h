/*
 * Encodes and decodes messages made of a header and a list of typed arguments, with the id tables
 * supplied by a derived class through virtual functions. Arguments enter m_args either through the
 * addArg functions, which check the declared type, or through decodeMsg, which replaces the whole
 * list. They are read back with findArg and getArg, written out by makeEncodedMsg and shown by
 * print. Each Arg manages its own binary payload, so copying a message copies the payloads too.
 * Decoding can fail part of the way and leave a partial list, so check its result before using the
 * arguments.
 */
#pragma once
// Tagged-argument messages of the reconstruction link: int32 size, int32 id, then arguments of
// (int32 id, int32 type, int32 length, value), all in host byte order.
#include "core/VhException.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vexil::utils {

// Value type codes on the wire.
enum ArgType { ARG_TYPE_INT = 0, ARG_TYPE_FLOAT = 1, ARG_TYPE_DOUBLE = 2, ARG_TYPE_BIN = 3 };

namespace binmsgargs {
// Non-template helpers, in binMsgArgs.cpp.
void logTooLong(int size, int len);
void logInvalidSize(int size);
void logInvalidMsgId(int id);
void logUnknownArgId(int id);
void logUnexpectedArgType(int msgId, int idx, int argId, int wireType, int declType);
void logArgTooShort(int len);
void logUnexpectedValueSize(int len, int expected);
void logUnexpectedType(int type);
void logBytesLeft(long left);
[[noreturn]] void throwTypeMismatch(int type, int expected);
[[noreturn]] void throwNotBinary();
[[noreturn]] void throwUnexpectedType(int type);

// Copies through memcpy because p may have any alignment inside a message. The caller makes sure
// that four bytes are readable.
inline int readInt(const char* p)
{
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void appendInt(std::string& out, int v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
} // namespace binmsgargs

// One argument. A binary payload is owned (deep-copied with the argument) until extractBin.
// Invariant: a binary argument without payload has length 0.
template <typename ArgId>
struct Arg {
    ArgId id;
    int type;
    int length;
    // True when value.bin came from new[] and this argument must delete it. It stays false for
    // numbers and for empty binaries.
    bool owned;
    // type tells which member is in use.
    union Value {
        int i;
        float f;
        double d;
        char* bin;
    } value;

    Arg() : id(static_cast<ArgId>(-1)), type(ARG_TYPE_INT), length(0), owned(false) { value.d = 0; }
    Arg(ArgId aid, int v) : id(aid), type(ARG_TYPE_INT), length(sizeof(int)), owned(false)
    {
        // Clears all eight bytes first, because the four-byte member leaves the rest unset and the
        // union is later copied and swapped as a whole.
        value.d = 0;
        value.i = v;
    }
    Arg(ArgId aid, float v) : id(aid), type(ARG_TYPE_FLOAT), length(sizeof(float)), owned(false)
    {
        value.d = 0;
        value.f = v;
    }
    Arg(ArgId aid, double v) : id(aid), type(ARG_TYPE_DOUBLE), length(sizeof(double)), owned(false)
    {
        value.d = v;
    }
    // A null src or a len of zero or less gives an empty binary argument, not an error.
    Arg(ArgId aid, const char* src, int len) : id(aid), type(ARG_TYPE_BIN), length(0), owned(false)
    {
        value.bin = nullptr;
        if (src && len > 0) {
            value.bin = new char[static_cast<size_t>(len)];
            std::memcpy(value.bin, src, static_cast<size_t>(len));
            length = len;
            owned = true;
        }
    }
    // The initialiser first copies the other argument's pointer; copyPayload then replaces it with
    // a fresh copy, so two arguments never delete the same owned block.
    Arg(const Arg& o) : id(o.id), type(o.type), length(o.length), owned(false), value(o.value) { copyPayload(o); }
    Arg& operator=(const Arg& o)
    {
        if (this != &o) {
            // The copy is made before this argument changes, so a failed allocation leaves it as
            // it was. After the swap, tmp frees the old payload.
            Arg tmp(o);
            swap(tmp);
        }
        return *this;
    }
    // Being noexcept lets std::vector move arguments when it grows, instead of duplicating every
    // payload.
    Arg(Arg&& o) noexcept : id(o.id), type(o.type), length(o.length), owned(o.owned), value(o.value)
    {
        // The source gives up ownership, otherwise both destructors would delete the block.
        // Clearing its pointer and length keeps the rule for empty binaries.
        o.owned = false;
        if (o.type == ARG_TYPE_BIN) {
            o.value.bin = nullptr;
            o.length = 0;
        }
    }
    Arg& operator=(Arg&& o) noexcept
    {
        if (this != &o) {
            Arg tmp(std::move(o));
            swap(tmp);
        }
        return *this;
    }
    ~Arg() { freePayload(); }

    void swap(Arg& o) noexcept
    {
        std::swap(id, o.id);
        std::swap(type, o.type);
        std::swap(length, o.length);
        std::swap(owned, o.owned);
        std::swap(value, o.value);
    }

    // Hands the payload over (free with delete[]); the argument is left empty.
    char* extractBin()
    {
        // An empty binary argument yields a null pointer; other types throw. A later
        // makeEncodedMsg counts the argument as 12 header bytes with no value.
        if (type != ARG_TYPE_BIN)
            binmsgargs::throwNotBinary();
        char* p = value.bin;
        value.bin = nullptr;
        length = 0;
        owned = false;
        return p;
    }

private:
    void copyPayload(const Arg& o)
    {
        // Runs after type, length and value have been copied; owned is set last, once the new
        // block is filled.
        if (o.type == ARG_TYPE_BIN && o.owned && o.value.bin && o.length > 0) {
            value.bin = new char[static_cast<size_t>(o.length)];
            std::memcpy(value.bin, o.value.bin, static_cast<size_t>(o.length));
            owned = true;
        }
    }
    void freePayload()
    {
        if (type == ARG_TYPE_BIN && owned)
            delete[] value.bin;
        owned = false;
    }
};

// A looked-up value; a char* value borrows the argument's payload.
template <typename T>
struct ParsedArg {
    T value{};
    int length = 0;
    // Tells a missing argument apart from one whose value happens to be zero or null.
    bool present = false;
};

namespace binmsgargs {
// Maps a C++ type to its wire code and union member. The primary template has no body, so getArg
// with a type that lacks a specialisation does not compile.
template <typename T>
struct TypeOf;
template <>
struct TypeOf<int> {
    static constexpr int code = ARG_TYPE_INT;
    template <typename A>
    static int get(const A& a) { return a.value.i; }
};
template <>
struct TypeOf<double> {
    static constexpr int code = ARG_TYPE_DOUBLE;
    template <typename A>
    static double get(const A& a) { return a.value.d; }
};
template <>
struct TypeOf<char*> {
    static constexpr int code = ARG_TYPE_BIN;
    template <typename A>
    static char* get(const A& a) { return a.value.bin; }
};
} // namespace binmsgargs

// The derived class supplies the id tables. Both enums must be able to hold -1 (the "no id" value).
template <typename MsgId, typename ArgId>
class BinMsgArgs {
    static_assert(std::is_enum_v<MsgId> && std::is_enum_v<ArgId>, "ids are enums");
    static_assert(std::is_signed_v<std::underlying_type_t<MsgId>> && std::is_signed_v<std::underlying_type_t<ArgId>>,
                  "id enums must hold -1");

public:
    using ArgT = Arg<ArgId>;
    using Args = std::vector<ArgT>;
    // Two four-byte integers: size and message id.
    static constexpr int HEADER_SIZE = 8;
    // Three four-byte integers: argument id, type and value length.
    static constexpr int ARG_HEADER_SIZE = 12;

    explicit BinMsgArgs(MsgId id = static_cast<MsgId>(-1)) : m_msgSize(HEADER_SIZE), m_msgId(id) {}
    virtual ~BinMsgArgs() = default;

    // Returns the bytes consumed, or -1 (size), -2 (message id), -5 (argument past the end),
    // -6 (value type). Lengths are checked against the message before use: the bytes come from
    // another machine.
    virtual int decodeMsg(const char* data, int len);
    // The size is capped before the cast, since a larger one could turn negative as an int.
    // Nothing is lost, because the size field is itself an int and cannot describe more.
    virtual int decodeMsg(const std::string& bytes)
    {
        return decodeMsg(bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 0x7fffffff)));
    }
    virtual std::string makeEncodedMsg() const
    {
        std::string out;
        makeEncodedMsg(out);
        return out;
    }
    virtual std::string& makeEncodedMsg(std::string& out) const;
    virtual std::string toStr() const
    {
        std::ostringstream os;
        print(os);
        return os.str();
    }
    // Computed from the arguments as they are now, not read from m_msgSize. A message with one int
    // and a five-byte binary takes 8 + (12 + 4) + (12 + 5) = 41 bytes.
    virtual int getMsgSize() const
    {
        long size = HEADER_SIZE;
        for (const ArgT& a : m_args)
            size += ARG_HEADER_SIZE + a.length;
        return static_cast<int>(size);
    }
    virtual MsgId getMsgId() const { return m_msgId; }
    virtual int getArgsCount() const { return static_cast<int>(m_args.size()); }

    // The type the table declares for an id. The addArg functions refuse any other type, and
    // decodeMsg skips the value of an argument that arrives with another one.
    virtual int getArgType(ArgId id) const = 0;
    virtual const char* getMsgName(MsgId id) const = 0;
    virtual const char* getArgName(ArgId id) const = 0;
    virtual bool validateMsgId(int id) const = 0;
    virtual bool validateArgId(int id) const = 0;
    // decodeMsg treats a negative result, or an id set to -1, as an unknown message and gives up.
    virtual int convertMsgId(int raw, MsgId& id) const = 0;
    // A negative result is milder here: decodeMsg keeps the argument under id -1 and carries on.
    virtual int convertArgId(int raw, ArgId& id) const = 0;

    // Like the two below, returns 0, or -1 with the message unchanged when the table declares
    // another type for id.
    int addArgInt(ArgId id, int v) { return addArg(ARG_TYPE_INT, ArgT(id, v)); }
    int addArgFloat(ArgId id, float v) { return addArg(ARG_TYPE_FLOAT, ArgT(id, v)); }
    int addArgDouble(ArgId id, double v) { return addArg(ARG_TYPE_DOUBLE, ArgT(id, v)); }
    int addArgBin(ArgId id, const char* data, int len)
    {
        // The limit is found by subtraction because adding len to the size could overflow an int.
        // With no arguments yet, the size is 8 and the largest len is 2147483647 - 12 - 8 =
        // 2147483627.
        if (len < 0 || getArgType(id) != ARG_TYPE_BIN || len > 0x7fffffff - ARG_HEADER_SIZE - getMsgSize())
            return -1;
        m_args.emplace_back(id, data, len);
        m_msgSize = getMsgSize();
        return 0;
    }
    int addArgBin(ArgId id, const std::string& bytes)
    {
        // Checked before the cast to int, which could otherwise give a negative or shortened
        // length.
        if (bytes.size() > 0x7fffffffu)
            return -1;
        return addArgBin(id, bytes.data(), static_cast<int>(bytes.size()));
    }

    // Ids may repeat, and n counts the matches from zero. With ids 7, 3, 7, looking for 7 with n =
    // 1 gives the third argument; n = 2 gives the end iterator.
    typename Args::const_iterator findArg(ArgId id, size_t n) const { return findArgIn(m_args, id, n); }
    typename Args::iterator findArg(ArgId id, size_t n) { return findArgIn(m_args, id, n); }

    template <typename T>
    void getArg(ArgId id, ParsedArg<T>& out, size_t n = 0) const
    {
        auto it = findArg(id, n);
        if (it == m_args.end()) {
            // Resets the whole result, so a ParsedArg reused across calls does not keep an earlier
            // value.
            out = ParsedArg<T>();
            return;
        }
        // A missing argument is reported through present, but one stored with another type throws,
        // and out is then left untouched.
        if (it->type != binmsgargs::TypeOf<T>::code)
            binmsgargs::throwTypeMismatch(it->type, binmsgargs::TypeOf<T>::code);
        out.value = binmsgargs::TypeOf<T>::get(*it);
        // For a decoded number this is the length field as received, which may differ from the
        // size of T.
        out.length = it->length;
        out.present = true;
    }

    const Args& args() const { return m_args; }

    std::ostream& print(std::ostream& os) const;

protected:
    // After an argument is added this equals getMsgSize(). After decoding it is the size field
    // received, or 0 if the size was rejected.
    int m_msgSize;
    MsgId m_msgId;
    Args m_args;

private:
    // The type is compared before the move, so a refused argument never reaches m_args.
    int addArg(int type, ArgT&& a)
    {
        if (getArgType(a.id) != type)
            return -1;
        m_args.push_back(std::move(a));
        m_msgSize = getMsgSize();
        return 0;
    }
    // Serves both findArg overloads: a const list yields a const_iterator, a mutable one an
    // iterator.
    template <typename V>
    static auto findArgIn(V& args, ArgId id, size_t n) -> decltype(args.begin())
    {
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (it->id == id) {
                if (n == 0)
                    return it;
                --n;
            }
        }
        return args.end();
    }
};

template <typename MsgId, typename ArgId>
std::ostream& operator<<(std::ostream& os, const BinMsgArgs<MsgId, ArgId>& msg)
{
    return msg.print(os);
}

// Checks the size field, then the message id, then walks the arguments with p. An unknown argument
// id or an undeclared type is logged and stepped over by its length field; a length that runs past
// the message ends the decoding. Arguments stored before an error stay in m_args.
template <typename MsgId, typename ArgId>
int BinMsgArgs<MsgId, ArgId>::decodeMsg(const char* data, int len)
{
    using namespace binmsgargs;
    // Earlier contents are dropped before any check, so a message rejected for its size is left
    // with id 0, size 0 and no arguments.
    m_msgId = static_cast<MsgId>(0);
    m_msgSize = 0;
    m_args.clear();

    if (!data || len < HEADER_SIZE) {
        logTooLong(HEADER_SIZE, (data && len > 0) ? len : 0);
        return -1;
    }
    const int size = readInt(data);
    if (size > len) {
        logTooLong(size, len);
        return -1;
    }
    // Also catches negative sizes, which pass the test above and would put end before the first
    // argument.
    if (size < HEADER_SIZE) {
        logInvalidSize(size);
        return -1;
    }
    m_msgSize = size;
    const int rawMsgId = readInt(data + 4);
    if (convertMsgId(rawMsgId, m_msgId) < 0 || m_msgId == static_cast<MsgId>(-1)) {
        m_msgId = static_cast<MsgId>(-1);
        logInvalidMsgId(rawMsgId);
        return -2;
    }

    const char* p = data + HEADER_SIZE;
    // Taken from the size field, not from len, so bytes that follow this message in the buffer are
    // not read as arguments.
    const char* const end = data + size;
    while (end - p >= ARG_HEADER_SIZE) {
        const int rawId = readInt(p);
        const int type = readInt(p + 4);
        const int length = readInt(p + 8);
        const long room = end - p - ARG_HEADER_SIZE; // bytes the value may use
        // The argument is stored before it is checked, so one that fails is still the last entry,
        // with a zeroed value.
        m_args.emplace_back();
        ArgT& a = m_args.back();
        a.type = type; // length stays 0 until the value is known to lie within the message
        ArgId id;
        if (convertArgId(rawId, id) < 0)
            id = static_cast<ArgId>(-1);
        a.id = id;

        // With 20 bytes left, room is 8: a length of 8 passes and 9 returns -5. This test also
        // keeps the steps of p from going beyond end.
        if (length < 0 || length > room) {
            logArgTooShort(length);
            return -5;
        }
        // A binary argument has no payload yet, so its length has to stay 0 for now.
        if (type != ARG_TYPE_BIN)
            a.length = length;
        // The entry keeps id -1, so encoding the message again writes -1 and not the id received.
        if (id == static_cast<ArgId>(-1)) {
            logUnknownArgId(rawId);
            p += ARG_HEADER_SIZE + length;
            continue;
        }
        const int declared = getArgType(id);
        // The entry keeps the type received but a zero value, or no payload if binary; getArg for
        // the declared type throws on it.
        if (type != declared) {
            logUnexpectedArgType(static_cast<int>(m_msgId), static_cast<int>(m_args.size() - 1), rawId, type,
                                 declared);
            p += ARG_HEADER_SIZE + length;
            continue;
        }
        const char* v = p + ARG_HEADER_SIZE;
        switch (type) {
        case ARG_TYPE_BIN:
            if (length > 0) {
                a.value.bin = new char[static_cast<size_t>(length)];
                std::memcpy(a.value.bin, v, static_cast<size_t>(length));
                // Ownership and length are set after the copy, so the argument is consistent even
                // if the allocation throws.
                a.owned = true;
                a.length = length;
            }
            break;
        case ARG_TYPE_INT:
        case ARG_TYPE_FLOAT:
        case ARG_TYPE_DOUBLE: {
            const int natural = type == ARG_TYPE_DOUBLE ? 8 : 4;
            // The value is read at its natural size whatever the length field says, so that size
            // needs its own check. A double with length 4 at the very end has room 4 and returns
            // -5.
            if (natural > room) {
                logArgTooShort(length);
                return -5;
            }
            if (type == ARG_TYPE_DOUBLE)
                std::memcpy(&a.value.d, v, 8);
            else if (type == ARG_TYPE_FLOAT)
                std::memcpy(&a.value.f, v, 4);
            else
                std::memcpy(&a.value.i, v, 4);
            // A wrong length is just logged; the value is kept, and the step to the next argument
            // follows the length field.
            if (length != natural)
                logUnexpectedValueSize(length, natural);
            break;
        }
        default:
            logUnexpectedType(type);
            return -6;
        }
        p += ARG_HEADER_SIZE + length;
    }
    // Fewer than 12 bytes remain here, too few for another argument. With size 30 and one int, p
    // stops at 24, 6 bytes are logged as left and 24 is returned.
    if (p != end)
        logBytesLeft(static_cast<long>(end - p));
    return static_cast<int>(p - data);
}

template <typename MsgId, typename ArgId>
std::string& BinMsgArgs<MsgId, ArgId>::makeEncodedMsg(std::string& out) const
{
    using namespace binmsgargs;
    // Recomputed here because the received size in m_msgSize may include leftover bytes that are
    // not written again.
    const int size = getMsgSize();
    out.clear();
    out.reserve(static_cast<size_t>(size));
    appendInt(out, size);
    appendInt(out, static_cast<int>(m_msgId));
    for (const ArgT& a : m_args) {
        const char* v = nullptr;
        int natural = 0;
        switch (a.type) {
        case ARG_TYPE_INT: v = reinterpret_cast<const char*>(&a.value.i); natural = 4; break;
        case ARG_TYPE_FLOAT: v = reinterpret_cast<const char*>(&a.value.f); natural = 4; break;
        case ARG_TYPE_DOUBLE: v = reinterpret_cast<const char*>(&a.value.d); natural = 8; break;
        case ARG_TYPE_BIN: v = a.value.bin; natural = a.value.bin ? a.length : 0; break;
        // Reached when a decoded argument kept an unknown type code. out then holds the part
        // written so far.
        default: throwUnexpectedType(a.type);
        }
        appendInt(out, static_cast<int>(a.id));
        appendInt(out, a.type);
        appendInt(out, a.length);
        // A decoded argument may carry an odd length field; keep the frame consistent with it.
        const int n = std::min(natural, a.length);
        // An int with length 6 writes its 4 bytes and then 2 zeros; with length 2 it writes just
        // the first 2 bytes. Either way the value takes exactly a.length bytes, as getMsgSize
        // counted.
        if (n > 0)
            out.append(v, static_cast<size_t>(n));
        if (a.length > n)
            out.append(static_cast<size_t>(a.length - n), '\0');
    }
    return out;
}

template <typename MsgId, typename ArgId>
std::ostream& BinMsgArgs<MsgId, ArgId>::print(std::ostream& os) const
{
    // Tested first, so getMsgName is not asked about an id outside the table.
    if (!validateMsgId(static_cast<int>(m_msgId)))
        return os << "<Invalid msgid: " << static_cast<int>(m_msgId) << ">";
    os << getMsgName(m_msgId) << ": " << getMsgSize() << " bytes, " << "args: " << m_args.size();
    if (!m_args.empty())
        os << ", ";
    for (size_t i = 0; i < m_args.size(); ++i) {
        const ArgT& a = m_args[i];
        if (i)
            os << ", ";
        // Decoded arguments with an unknown id carry -1, so getArgName has to cope with that
        // value.
        os << "arg[" << i << "]: " << getArgName(a.id);
        switch (a.type) {
        case ARG_TYPE_INT: os << "(int): " << a.value.i; break;
        case ARG_TYPE_FLOAT: os << "(flt): " << a.value.f; break;
        case ARG_TYPE_DOUBLE: os << "(dbl): " << a.value.d; break;
        case ARG_TYPE_BIN: os << "(bin): bytes:" << a.length; break;
        default: os << "Invalid argtype: " << a.type; break;
        }
    }
    return os;
}

} // namespace vexil::utils
