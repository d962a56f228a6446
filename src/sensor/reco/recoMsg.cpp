/*
 * Gives names, value types and range checks for the ids of the reconstruction link's messages. Two
 * tables indexed by id hold the names and types, and the RecoMsg overrides answer the base class's
 * questions from them, checking an id before it is used as an index. Raw ints from the wire become
 * enum values through the convert methods, where -1 stands for no valid id. The text of an error
 * code comes from a separate free function that accepts unknown codes.
 */
#include "sensor/reco/recoMsg.h"

#include <string>

#include "core/VhException.h"

namespace vexil::sensor::reco {

using namespace msg;
using utils::ARG_TYPE_BIN;
using utils::ARG_TYPE_DOUBLE;
using utils::ARG_TYPE_INT;

// The position is the id, so a new name must go where its MsgId value points: MSG_STATUS is 7 and
// stands eighth. The fixed size rejects a surplus entry, but a forgotten one would compile and
// leave a null pointer at the end.
const char* const msgNames[MSG_ID_COUNT] = {
    "MSG_TEST",
    "MSG_INIT",
    "MSG_SHUTDOWN",
    "MSG_EXIT",
    "MSG_CANCEL",
    "MSG_GETLOGMESSAGES",
    "MSG_LOG_MESSAGE",
    "MSG_STATUS",
    "MSG_FINAL_IMG_DATA",
    "MSG_FRAME_IMG_DATA",
    "MSG_ERROR",
    "MSG_METADATA",
    "MSG_REQUEST_LAYER",
    "MSG_SET_LAYER_PARAMS",
    "MSG_CALC_STATUS",
    "MSG_REQUEST_AUTOLAYER",
    "MSG_SLICE_BREAKS",
    "MSG_PATIENTID",
};

// Ordered by ArgId like the names above. The type decides how a value is read, so a shifted row
// would change the type of the arguments after it.
const ArgInfo argInfo[ARG_ID_COUNT] = {
    {"ARG_ZERO", ARG_TYPE_DOUBLE},
    {"ARG_RECO_IP", ARG_TYPE_NONE},
    {"ARG_RECO_PORT", ARG_TYPE_NONE},
    {"ARG_OFFSET", ARG_TYPE_INT},
    {"ARG_FRAME_NO", ARG_TYPE_INT},
    {"ARG_IMG_DATA", ARG_TYPE_BIN},
    {"ARG_SEN_STATUS", ARG_TYPE_INT},
    {"ARG_PRX_STATUS", ARG_TYPE_INT},
    {"ARG_RECO_STATUS", ARG_TYPE_INT},
    {"ARG_NUM_FRAME_CAPT", ARG_TYPE_NONE},
    {"ARG_NUM_FRAME_TRANSF", ARG_TYPE_INT},
    {"ARG_ALL_DATA", ARG_TYPE_INT},
    {"ARG_WIDTH", ARG_TYPE_INT},
    {"ARG_HEIGHT", ARG_TYPE_INT},
    {"ARG_PRX_FRMT", ARG_TYPE_BIN},
    {"ARG_ERROR_CODE", ARG_TYPE_INT},
    {"ARG_PRX_ERROR_CODE", ARG_TYPE_INT},
    {"ARG_NO_LAYERS", ARG_TYPE_INT},
    {"ARG_DEPTH_DIST", ARG_TYPE_INT},
    {"ARG_DEPTH_IDX", ARG_TYPE_INT},
    {"ARG_SMALLEST_INDEX", ARG_TYPE_INT},
    {"ARG_LARGEST_INDEX", ARG_TYPE_INT},
    {"ARG_AL_STATUS", ARG_TYPE_INT},
    {"ARG_SLICE_NO", ARG_TYPE_INT},
    {"ARG_SLICE_START", ARG_TYPE_INT},
    {"ARG_SLICE_END", ARG_TYPE_INT},
    {"ARG_AL_CONFIGURED", ARG_TYPE_INT},
    {"ARG_ANGLE_IDX", ARG_TYPE_INT},
    {"ARG_ANGLE_MODE", ARG_TYPE_INT},
    {"ARG_TOTAL_FRAMES", ARG_TYPE_INT},
    {"ARG_SCALING_FACTOR", ARG_TYPE_DOUBLE},
    {"ARG_PANEL_TYPE", ARG_TYPE_INT},
    {"ARG_LAYER_MODE", ARG_TYPE_INT},
    {"ARG_UID", ARG_TYPE_INT},
    {"ARG_ORVEX_LOG", ARG_TYPE_BIN},
    {"ARG_PATIENT_NAME", ARG_TYPE_BIN},
    {"ARG_PATIENT_ID", ARG_TYPE_BIN},
    {"ARG_AUTOFOCUS", ARG_TYPE_INT},
    {"ARG_AUTOFOCUS_POSITION", ARG_TYPE_INT},
    {"ARG_PIXELS_PER_MM", ARG_TYPE_DOUBLE},
};

namespace msg {

const char* toStr(MsgErr err)
{
    // Lists the known codes without a default. The value may come straight from a message by a
    // cast, so codes outside the enum do reach the lines below.
    switch (err) {
    case ERR_UNABLE_TO_CONNECT_RECO_PC: return "Unable To Connect Reco PC";
    case ERR_EXPOSURE_RELEASED_TOO_EARLY: return "Exposure Switch Released Too Early";
    case ERR_ORVEX_ERROR_CODE: return "Orvex Error Code:";
    case ERR_NO_METADATA: return "No Metadata";
    case ERR_NO_IMAGE_DATA: return "No Image Data";
    case ERR_SENSOR_NOT_CALIBRATED: return "Sensor Not Calibrated";
    case ERR_ANGLE_MODE_NEEDS_MULTI_LAYER: return "Angle mode requires multiple layer support";
    }
    // The returned pointer must outlive the call, and thread_local keeps threads from overwriting
    // each other's text.
    thread_local std::string unknown;
    unknown = "Unknown errid: " + std::to_string(static_cast<int>(err));
    return unknown.c_str();
}

} // namespace msg

RecoMsg::RecoMsg() : BinMsgArgs(static_cast<MsgId>(-1)) {}

RecoMsg::RecoMsg(MsgId id) : BinMsgArgs(id) {}

int RecoMsg::getArgType(ArgId id) const
{
    // Unlike getArgName, this makes no exception for -1: a missing id has a name to print but no
    // type.
    if (!validateArgId(id))
        throw VH_EXCEPTION("Invalid argId: %d.", static_cast<int>(id));
    return argInfo[id].type;
}

const char* RecoMsg::getMsgName(MsgId id) const
{
    if (static_cast<int>(id) == -1)
        return "Null";
    if (!validateMsgId(id))
        throw VH_EXCEPTION("Invalid msgid: %d.", static_cast<int>(id));
    return msgNames[id];
}

const char* RecoMsg::getArgName(ArgId id) const
{
    if (static_cast<int>(id) == -1)
        return "Null";
    if (!validateArgId(id))
        throw VH_EXCEPTION("Invalid argId: %d.", static_cast<int>(id));
    return argInfo[id].name;
}

bool RecoMsg::validateMsgId(int id) const
{
    // The cast turns negative ids into large numbers, -1 into 4294967295 with a 32-bit int, so one
    // comparison checks both ends.
    return static_cast<unsigned>(id) < static_cast<unsigned>(MSG_ID_COUNT);
}

bool RecoMsg::validateArgId(int id) const
{
    return static_cast<unsigned>(id) < static_cast<unsigned>(ARG_ID_COUNT);
}

int RecoMsg::convertMsgId(int raw, MsgId& id) const
{
    // The output is set on failure too, so the caller does not go on with the id of an earlier
    // message.
    const bool ok = validateMsgId(raw);
    id = static_cast<MsgId>(ok ? raw : -1);
    return ok ? 0 : -1;
}

int RecoMsg::convertArgId(int raw, ArgId& id) const
{
    const bool ok = validateArgId(raw);
    id = static_cast<ArgId>(ok ? raw : -1);
    return ok ? 0 : -1;
}

} // namespace vexil::sensor::reco
