/*
 * Answers queries about a study by numeric id, scaling some values and returning a status code
 * with each answer. getDouble and getString map the id in a switch of their own and share no id,
 * so a text id given to getDouble is reported as not available, and the reverse.
 */
#include "sensor/studyAdapter.h"

#include <string>

#include "core/errcodes.h"
#include "sensor/study.h"
#include "utils/strings.h"

namespace vexil::sensor {

namespace {

// Leaves out alone when v is unset, so the 0 from getDouble stands. With scale 0.001 a stored 8000
// becomes 8; with 1000.0 a stored 0.1 becomes 100.
template <typename T>
short setIfSet(const Var<T>& v, double scale, double& out)
{
    if (!v.isSet)
        return VEXIL_VALUE_NOT_AVAILABLE;
    out = static_cast<double>(v.value) * scale;
    return VEXIL_OK;
}

} // namespace

StudyAdapter::~StudyAdapter() = default;

short StudyAdapter::getDouble(int id, double& out) const
{
    out = 0;
    if (!study)
        return VEXIL_VALUE_NOT_AVAILABLE;
    const BasicStudy& s = *study;
    switch (id) {
    case 100:
        return setIfSet(s.kV, 1.0, out);
    case 101:
        return setIfSet(s.mA, 1.0, out);
    case 102:
        return setIfSet(s.totalExptimeMs, 0.001, out);
    case 106:
        // Cases that assign directly do not test isSet: an unset value goes out as it is held, 0
        // by default, with VEXIL_OK.
        out = s.mag.value;
        return VEXIL_OK;
    case 107:
        return setIfSet(s.dap, 1.0, out);
    case 108:
        out = s.bin.value;
        return VEXIL_OK;
    case 113:
        return setIfSet(s.pixelMm, 1000.0, out);
    case 508:
        return setIfSet(s.xqv, 1.0, out);
    case 1000:
        out = s.prog.value;
        return VEXIL_OK;
    case 1003:
        out = 1.0;
        return VEXIL_OK;
    case 1004:
        out = s.jawGeom.value;
        return VEXIL_OK;
    case 1005:
        out = s.jawSize.value;
        return VEXIL_OK;
    case 1006:
        // Tested first because an unset size also holds 0 by default and would be answered as 1.0.
        if (!s.patientSize.isSet)
            return VEXIL_VALUE_NOT_AVAILABLE;
        out = s.patientSize.value == 0 ? 1.0 : 0.0;
        return VEXIL_OK;
    case 1007:
        out = s.segMaskX.value.toInteger();
        return VEXIL_OK;
    case 1008:
        out = s.segMaskY.value.toInteger();
        return VEXIL_OK;
    case 1010:
        out = s.panLayerPos.value;
        return VEXIL_OK;
    default:
        return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

short StudyAdapter::getString(int id, wchar_t* buffer, int capacity) const
{
    if (!study)
        return VEXIL_VALUE_NOT_AVAILABLE;
    const Var<std::wstring>* text = nullptr;
    switch (id) {
    case 400:
        text = &study->namePatient;
        break;
    case 402:
        text = &study->nameOffice;
        break;
    case 1001:
        text = &study->nameProgMain;
        break;
    case 1002:
        text = &study->nameProgSub;
        break;
    default:
        return VEXIL_VALUE_NOT_AVAILABLE;
    }
    // The text decides, not isSet. This comes before the buffer check, so an empty name is not
    // available even when the buffer is null.
    if (text->value.empty())
        return VEXIL_VALUE_NOT_AVAILABLE;
    // cpyStr throws for these; a query answers with a code instead.
    if (!buffer || capacity <= 0)
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    return utils::cpyStr(text->value, buffer, capacity) == 0 ? VEXIL_OK : VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
}

} // namespace vexil::sensor
