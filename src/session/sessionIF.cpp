/*
 * Supplies the default answer for the device operations, so that a session overrides only what its
 * device supports. Most defaults return a "not available" code and leave the caller's outputs
 * alone; a few also clear them. Selecting a patient and the known operations of getSetParams
 * succeed without doing anything to a device. The display name is looked up from the session's own
 * id.
 */
#include "session/sessionIF.h"

#include "core/LogFile.h"

namespace vexil::session {

namespace {
// Values of the settings table that mean "no value".
constexpr short kNoSetting = static_cast<short>(0x8001);
// Number of shorts that fillSettings writes, so a table passed in must have room for at least this
// many.
constexpr int kSettingsCount = 30;

void fillSettings(short* table30)
{
    // A null table is accepted, which lets getSetParams call this without a check of its own.
    if (!table30)
        return;
    for (int i = 0; i < kSettingsCount; ++i)
        table30[i] = kNoSetting;
}
} // namespace

// Kinds without an entry, such as 0, 7 to 9 and -1, give "?". The result is a string literal, so
// it is never null and must not be freed.
const char* SessionIF::idName(int kind)
{
    switch (kind) {
    case 1: return "Wenda1 Intra Oral Sensor ISA-Card";
    case 2: return "Wenda1 Intra Oral Sensor PCI-Card";
    case 3: return "Wenda2/Wenda3 Intra Oral Sensor PCI-Card";
    case 4: return "Wenda2/Wenda3 Intra Oral Sensor USB Interface";
    case 5: return "Wenda2/Wenda3 Intra Oral Sensor Ethernet Interface";
    case 6: return "Vhc";
    case 10: return "Lanvik Zyrex1";
    case 11: return "Lanvik Zyrex2/3 PCI Interface";
    case 12: return "Lanvik Ethernet Interface";
    case 13: return "Orvex PCI Interface, older Orvex Sw. versions";
    case 14: return "Orvex PCI Interface with new Orvex Sw.";
    case 15: return "Orvex Ethernet Interface";
    case 16: return "Kestra";
    case 17: return "Orvex with Quarn";
    case 18: return "Orvex with Hovland";
    case 19: return "OrvexTop with Hovland";
    case 20: return "Dallow v2";
    default: return "?";
    }
}

// sessionId is virtual, so a session that answers 20 is called "Dallow v2" without overriding
// name.
const char* SessionIF::name() const { return idName(sessionId()); }
bool SessionIF::isV1session() const { return false; }
void SessionIF::initializeDevice() {}

short SessionIF::getD(int, double*) { return VEXIL_VALUE_NOT_AVAILABLE; }

short SessionIF::getS(int, wchar_t* buffer, int length)
{
    // Zeroes the whole buffer and not just its first character, so a caller who ignores the return
    // code reads an empty text. A null buffer, or a length of 1 or less, is left untouched.
    if (buffer && length > 1) {
        for (int i = 0; i < length; ++i)
            buffer[i] = 0;
    }
    return VEXIL_VALUE_NOT_AVAILABLE;
}

short SessionIF::setD(int, double) { return VEXIL_VALUE_NOT_AVAILABLE; }
short SessionIF::setS(int, const wchar_t*, int) { return VEXIL_VALUE_NOT_AVAILABLE; }
short SessionIF::selectDev() { return VEXIL_NOT_AVAILABLE; }
short SessionIF::unselectDev() { return VEXIL_NOT_AVAILABLE; }
// Succeeds by default, so a session that does nothing with the selection does not turn it into an
// error.
short SessionIF::patientSelected(short) { return VEXIL_OK; }

// The reference outputs are not written, so after this answer they hold whatever the caller put
// there.
short SessionIF::inquireImage(int, int, int, int&, int&, int&, int&, int&, int&) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::initGrabbing(GrabType, bool) { return VEXIL_NOT_AVAILABLE; }
bool SessionIF::isCaptureUnderWay() const { return false; }
short SessionIF::getFrame(int, int, int, unsigned short*, int&) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::getDeviceStatus(short*) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::getImage(unsigned char*, int, int, int, int, int, int) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::finishGrabbing() { return VEXIL_NOT_AVAILABLE; }
short SessionIF::saveImage(const char*, short*, short) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::preprocess(const char*, const char*, int, int, int&) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::uploadFile(const char*, int) { return VEXIL_NOT_AVAILABLE; }

short SessionIF::getParams(long, VexilParam*, char*, long, long, long*) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::setParams(VexilParam*, long) { return VEXIL_NOT_AVAILABLE; }

// Operation 3 only reads the table, 2 and 4 fill it with the "no value" mark, and an unknown
// operation fills it too but returns an error. The caller therefore never mistakes old contents
// for settings.
short SessionIF::getSetParams(short operation, short* table30)
{
    switch (operation) {
    case 3:
        // Reads entry 1, so a non-null table needs at least two entries; for null the log shows 0.
        // Nothing is stored.
        VLOG(LS_INFO, "VEXIL_SET_PARAM: mode: %d.", table30 ? table30[1] : 0);
        return VEXIL_OK;
    case 2:
    case 4:
        fillSettings(table30);
        return VEXIL_OK;
    default:
        fillSettings(table30);
        return VEXIL_BAD_PARAM_OPERATION;
    }
}

short SessionIF::hovlandDone() { return VEXIL_NOT_AVAILABLE; }
short SessionIF::hovlandLayer(int) { return VEXIL_NOT_AVAILABLE; }

short SessionIF::hovlandMinMaxLayers(int& min, int& max)
{
    // Both limits are set although the call fails, so a caller who overlooks the code gets the
    // range 0 to 0 and not uninitialised numbers.
    min = 0;
    max = 0;
    return VEXIL_NOT_AVAILABLE;
}

short SessionIF::hovlandGetAFStatus(int& status)
{
    status = 0;
    return VEXIL_NOT_AVAILABLE;
}

short SessionIF::hovlandGetAFImage() { return VEXIL_NOT_AVAILABLE; }
short SessionIF::hovlandGetTopographyInfo(int&, int&) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::hovlandGetTopography(double*, int, int) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::saveImageSlice(const char*, int, int, int&, int&) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::getReadyRequest(short*) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::programSensor(long, long, long, long, unsigned char) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::exposureEnabled(short) { return VEXIL_NOT_AVAILABLE; }
short SessionIF::exposureDone(short*) { return VEXIL_NOT_AVAILABLE; }

} // namespace vexil::session
