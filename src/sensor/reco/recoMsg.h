#pragma once
// The reconstruction PC's message vocabulary: message ids, argument ids with the one value type each
// may carry, the PC's error codes and the layer modes, bound to the tagged frame of BinMsgArgs.
#include "utils/binMsgArgs.h"

namespace vexil::sensor::reco {

// Status values the reconstruction PC reports in MSG_STATUS.
using RecopcStatus = int;

// The layer mode sent in ARG_LAYER_MODE.
enum LayerMode : int {
    LAYER_MODE_MULTI = 1,           // full layer stack
    LAYER_MODE_MULTI_AS_SINGLE = 2, // multi-layer application delivering the centre layer only
    LAYER_MODE_SINGLE = 3,          // one layer
};

namespace msg {

// -1 (no id) is a value of both enums without a name.
enum MsgId : int {
    MSG_TEST = 0,
    MSG_INIT = 1,
    MSG_SHUTDOWN = 2,
    MSG_EXIT = 3,
    MSG_CANCEL = 4,
    MSG_GETLOGMESSAGES = 5,
    MSG_LOG_MESSAGE = 6,
    MSG_STATUS = 7,
    MSG_FINAL_IMG_DATA = 8,
    MSG_FRAME_IMG_DATA = 9,
    MSG_ERROR = 10,
    MSG_METADATA = 11,
    MSG_REQUEST_LAYER = 12,
    MSG_SET_LAYER_PARAMS = 13,
    MSG_CALC_STATUS = 14,
    MSG_REQUEST_AUTOLAYER = 15,
    MSG_SLICE_BREAKS = 16,
    MSG_PATIENTID = 17,
};
constexpr int MSG_ID_COUNT = 18;

enum ArgId : int {
    ARG_ZERO = 0,
    ARG_RECO_IP = 1,
    ARG_RECO_PORT = 2,
    ARG_OFFSET = 3,
    ARG_FRAME_NO = 4,
    ARG_IMG_DATA = 5,
    ARG_SEN_STATUS = 6,
    ARG_PRX_STATUS = 7,
    ARG_RECO_STATUS = 8,
    ARG_NUM_FRAME_CAPT = 9,
    ARG_NUM_FRAME_TRANSF = 10,
    ARG_ALL_DATA = 11,
    ARG_WIDTH = 12,
    ARG_HEIGHT = 13,
    ARG_PRX_FRMT = 14,
    ARG_ERROR_CODE = 15,
    ARG_PRX_ERROR_CODE = 16,
    ARG_NO_LAYERS = 17,
    ARG_DEPTH_DIST = 18,
    ARG_DEPTH_IDX = 19,
    ARG_SMALLEST_INDEX = 20,
    ARG_LARGEST_INDEX = 21,
    ARG_AL_STATUS = 22,
    ARG_SLICE_NO = 23,
    ARG_SLICE_START = 24,
    ARG_SLICE_END = 25,
    ARG_AL_CONFIGURED = 26,
    ARG_ANGLE_IDX = 27,
    ARG_ANGLE_MODE = 28,
    ARG_TOTAL_FRAMES = 29,
    ARG_SCALING_FACTOR = 30,
    ARG_PANEL_TYPE = 31,
    ARG_LAYER_MODE = 32,
    ARG_UID = 33,
    ARG_ORVEX_LOG = 34,
    ARG_PATIENT_NAME = 35,
    ARG_PATIENT_ID = 36,
    ARG_AUTOFOCUS = 37,
    ARG_AUTOFOCUS_POSITION = 38,
    ARG_PIXELS_PER_MM = 39,
};
constexpr int ARG_ID_COUNT = 40;

// Value type of an argument id that can carry no value.
constexpr int ARG_TYPE_NONE = -1;

// Error codes of ARG_ERROR_CODE.
enum MsgErr : int {
    ERR_UNABLE_TO_CONNECT_RECO_PC = 0,
    ERR_EXPOSURE_RELEASED_TOO_EARLY = 1,
    ERR_ORVEX_ERROR_CODE = 2,
    ERR_NO_METADATA = 3,
    ERR_NO_IMAGE_DATA = 4,
    ERR_SENSOR_NOT_CALIBRATED = 5,
    ERR_ANGLE_MODE_NEEDS_MULTI_LAYER = 6,
};

// The error's text; "Unknown errid: <code>" for other codes (the text lives until the calling
// thread's next call).
const char* toStr(MsgErr err);

} // namespace msg

struct ArgInfo {
    const char* name;
    int type; // a utils::ArgType, or msg::ARG_TYPE_NONE
};

// Indexed by id.
extern const char* const msgNames[msg::MSG_ID_COUNT];
extern const ArgInfo argInfo[msg::ARG_ID_COUNT];

class RecoMsg : public utils::BinMsgArgs<msg::MsgId, msg::ArgId> {
public:
    // Id -1: invalid until decoded.
    RecoMsg();
    explicit RecoMsg(msg::MsgId id);

    // VhException "Invalid argId: %d." outside 0..39.
    int getArgType(msg::ArgId id) const override;
    // "Null" for -1; VhException "Invalid msgid: %d." for other ids outside 0..17.
    const char* getMsgName(msg::MsgId id) const override;
    // "Null" for -1; VhException "Invalid argId: %d." for other ids outside 0..39.
    const char* getArgName(msg::ArgId id) const override;
    bool validateMsgId(int id) const override;
    bool validateArgId(int id) const override;
    // 0 and the id when it validates; -1 and id -1 otherwise.
    int convertMsgId(int raw, msg::MsgId& id) const override;
    int convertArgId(int raw, msg::ArgId& id) const override;
};

} // namespace vexil::sensor::reco
