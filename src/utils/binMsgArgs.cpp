/*
 * Holds the logging and throwing helpers behind the BinMsgArgs template, so their message texts
 * sit here and not in the template code. decodeMsg reports through the log functions and then
 * decides itself whether to go on or return an error code. The throw functions serve extractBin,
 * getArg and makeEncodedMsg and do not return.
 */
#include "utils/binMsgArgs.h"

#include "core/LogFile.h"

namespace vexil::utils::binmsgargs {

// The first number logged is the shortfall: size 20 with len 12 reports 8. A buffer too short for
// a header arrives here with size 8.
void logTooLong(int size, int len)
{
    VLOG(LS_ERR, "Message to decode longer by: %d than source buf, aborting decode.length: %d vs %d.",
         static_cast<int>(static_cast<long>(size) - len), size, len);
}

void logInvalidSize(int size) { VLOG(LS_ERR, "Invalid message size: %d.", size); }

void logInvalidMsgId(int id) { VLOG(LS_ERR, "Invalid msgid: %d.", id); }

void logUnknownArgId(int id) { VLOG(LS_WARN, "Unknown argId: %d.", id); }

void logUnexpectedArgType(int msgId, int idx, int argId, int wireType, int declType)
{
    VLOG(LS_WARN,
         "Unexpected argtype: msg.id: %d, arg[%d].id: %d, decoded argtype: %d, expected argtype according to "
         "argid: %d.",
         msgId, idx, argId, wireType, declType);
}

void logArgTooShort(int len) { VLOG(LS_ERR, "Msg too short, arg len: %d, ", len); }

void logUnexpectedValueSize(int len, int expected)
{
    VLOG(LS_WARN, "Unexpected valuesize: %d, expected: %d.", len, expected);
}

void logUnexpectedType(int type) { VLOG(LS_ERR, "Unexpected arg type: %d.", type); }

void logBytesLeft(long left) { VLOG(LS_WARN, "Did not decode whole input data, bytes left: %ld.", left); }

void throwTypeMismatch(int type, int expected) { throw VH_EXCEPTION("type mismatch: %d != %d.", type, expected); }

void throwNotBinary() { throw VH_EXCEPTION("Current type is not binary."); }

void throwUnexpectedType(int type) { throw VH_EXCEPTION("Unexpected type: %d.", type); }

} // namespace vexil::utils::binmsgargs
