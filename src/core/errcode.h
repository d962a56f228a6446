#pragma once
// Texts of the result codes and the mapping of the unspecific failure.
#include "core/errcodes.h"

namespace vexil {

// "<code>: VEXIL_<NAME>", e.g. "5: VEXIL_GRAB_TIMEOUT". Unknown codes: "" and a NOTE record.
// The texts live as long as the library.
const char* errStr(short code);
// "<NAME>" without number and prefix, e.g. "GRAB_TIMEOUT". Unknown codes: "" and a NOTE record.
const char* errStrName(short code);
// fallback when code is VEXIL_OPERATION_FAILED (101), else code.
short errPublic(short code, short fallback);

} // namespace vexil
