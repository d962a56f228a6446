// A stand-in libVexil.so for the bridge's marshalling test: the C functions the bridge calls, each
// appending a line with its arguments to the file named by VEXIL_FAKE_RECORD and writing fixed,
// recognisable outputs. VEXIL_set_Dparam with tag -1 sets the result of the next call instead.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/Vexil.h"

namespace {

// Zero means that nothing is pending, so a result of 0 cannot be scripted.
short g_next = 0;

// Shared by VEXIL_inquire_image and VEXIL_get_image so that the reported size and the pixels
// written agree; both values must fit a short.
constexpr long kImageW = 2176;
constexpr long kImageH = 1792;

// The file is opened for appending and closed again on each call, so the lines are complete and in
// call order whenever the test reads them. Without the variable nothing is recorded, but the
// functions still answer.
void record(const std::string& line)
{
    const char* path = std::getenv("VEXIL_FAKE_RECORD");
    if (!path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// The scripted result when one is pending, else def.
short result(short def)
{
    // A scripted result is used up by one call: after tag -1 with value 39, the next function that
    // ends here returns 39 and the one after it its default again. Where outputs are written, that
    // happens before this call, so a scripted failure does not hold them back.
    const short r = g_next != 0 ? g_next : def;
    g_next = 0;
    return r;
}

std::string num(long v) { return " " + std::to_string(v); }
// A null pointer is recorded as a word of its own, because building a std::string from it would be
// undefined.
std::string str(const char* s) { return std::string(" ") + (s ? s : "(null)"); }

} // namespace

extern "C" {

short VEXIL_initialize(short* legacyVer)
{
    record("VEXIL_initialize");
    if (legacyVer)
        *legacyVer = 580;
    return result(1);
}

short VEXIL_patient_selected(short selected)
{
    record("VEXIL_patient_selected" + num(selected));
    return result(1);
}

short VEXIL_inquire_devices(short devIndex, char* name, short* devType, short* hwRev, short* swRev, short* maxMode,
                            short* maxProg)
{
    // The name buffer is recorded as it arrives, before it is overwritten. strnlen stops at 64
    // characters, so the text needs no terminator within them.
    record("VEXIL_inquire_devices" + num(devIndex) + " name=" + std::string(name, strnlen(name, 64)));
    std::snprintf(name, 32, "Fake");
    *devType = 1;
    *hwRev = 2;
    *swRev = 3;
    *maxMode = 4;
    *maxProg = 5;
    return result(1);
}

short VEXIL_select_device(short devIndex)
{
    record("VEXIL_select_device" + num(devIndex));
    return result(1);
}

short VEXIL_set_Dparam(int tag, double value)
{
    // The scripting call leaves no line in the record and does not go through result(), which
    // would use up the value just set.
    if (tag == -1) {
        g_next = static_cast<short>(value);
        return 1;
    }
    char v[32];
    std::snprintf(v, sizeof v, " %g", value);
    record("VEXIL_set_Dparam" + num(tag) + v);
    return result(1);
}

short VEXIL_inquire_image(short mode, short prog, short enableCalibration, short* width, short* height, short* xRes,
                          short* yRes, short* bpp, short* sixth)
{
    record("VEXIL_inquire_image" + num(mode) + num(prog) + num(enableCalibration));
    *width = static_cast<short>(kImageW);
    *height = static_cast<short>(kImageH);
    *xRes = 139;
    *yRes = 140;
    *bpp = 16;
    *sixth = 1;
    return result(1);
}

short VEXIL_init_grabbing(short kind)
{
    record("VEXIL_init_grabbing" + num(kind));
    return result(1);
}

short VEXIL_finish_grabbing(void)
{
    record("VEXIL_finish_grabbing");
    return result(1);
}

short VEXIL_Hovland_done(void)
{
    record("VEXIL_Hovland_done");
    return result(1);
}

short VEXIL_Hovland_layer(int index)
{
    record("VEXIL_Hovland_layer" + num(index));
    return result(1);
}

short VEXIL_Hovland_min_max_layers(int* min, int* max)
{
    record("VEXIL_Hovland_min_max_layers");
    *min = -3;
    *max = 4;
    return result(1);
}

short VEXIL_save_image_slice(const char* fileName, short* second, short format, int sliceIdx, int* first)
{
    // Both pointers carry values in and out, so the incoming ones are recorded first. The second
    // comes back one higher, and 70000 does not fit 16 bits, so a caller that narrows it to a
    // short shows up.
    record("VEXIL_save_image_slice" + str(fileName) + num(*second) + num(format) + num(sliceIdx) + num(*first));
    *second = static_cast<short>(*second + 1);
    *first = 70000;
    return result(1);
}

short VEXIL_Hovland_getAFStatus(int* status)
{
    record("VEXIL_Hovland_getAFStatus");
    *status = 3;
    return result(1);
}

short VEXIL_get_error_string(short code, char* buffer, int length)
{
    record("VEXIL_get_error_string" + num(code) + num(length));
    // Only code 1 has a text; for others the buffer stays untouched and the default result is 100.
    if (code != 1)
        return result(100);
    std::snprintf(buffer, static_cast<std::size_t>(length), "OK");
    return result(1);
}

short VEXIL_get_string(int stringId, char* buffer, int length, int* arg)
{
    record("VEXIL_get_string" + num(stringId) + num(length));
    if (stringId != 5)
        return result(43);
    std::snprintf(buffer, static_cast<std::size_t>(length), "/data/Images/");
    *arg = 42;
    return result(1);
}

short VEXILVH_get_version(int type, int* major, int* minor, int* patch, int* build, int*)
{
    record("VEXILVH_get_version" + num(type));
    // Types other than 1 write no outputs. The unnamed last pointer is never written, so the
    // caller keeps its own value there.
    if (type != 1)
        return result(39);
    *major = 5;
    *minor = 8;
    *patch = 0;
    *build = 862;
    return result(1);
}

short VEXIL_Hovland_getAFImage(void)
{
    record("VEXIL_Hovland_getAFImage");
    return result(1);
}

short VEXIL_Hovland_getTopographyInfo(int* width, int* height)
{
    record("VEXIL_Hovland_getTopographyInfo");
    *width = 3;
    *height = 2;
    return result(1);
}

short VEXIL_Hovland_getTopography(double* buffer, int width, int height)
{
    record("VEXIL_Hovland_getTopography" + num(width) + num(height));
    // The caller's width and height set the count, so the buffer must hold their product. For the
    // 3 x 2 reported above, the values run from 0 to 2.5 in steps of 0.5.
    for (int i = 0; i < width * height; ++i)
        buffer[i] = 0.5 * i;
    return result(1);
}

short VEXIL_get_device_status(short* progress)
{
    record("VEXIL_get_device_status");
    *progress = 1234;
    // The default here is 8, not 1, so a caller has to pass on the progress value together with a
    // result other than 1.
    return result(8);
}

short VEXIL_save_image(const char* fileName, short* value, short format)
{
    record("VEXIL_save_image" + str(fileName) + num(format));
    *value = 9;
    return result(1);
}

short VEXIL_reprocess_image(const char* rawFileName, const char* processedFileName, short* value, short format)
{
    record("VEXIL_reprocess_image" + str(rawFileName) + str(processedFileName) + num(format));
    *value = 9;
    return result(1);
}

// An image of the size VEXIL_inquire_image gives: output pixel (c, r) is image pixel (x + c skip,
// y + r skip), its byte i of the buffer i * 7 + depth; pixels outside the image are not written, as a
// session leaves the part of a region beyond its image.
short VEXIL_get_image(unsigned char* buffer, short depth, short skip, short x, short y, short width, short height)
{
    record("VEXIL_get_image" + num(depth) + num(skip) + num(x) + num(y) + num(width) + num(height));
    // Pixels take one byte up to depth 8 and two above it. A skip of zero or less counts as 1.
    const long px = depth <= 8 ? 1 : 2;
    const long s = skip > 0 ? skip : 1;
    // The columns c with 0 <= x + c s < kImageW.
    const long c0 = std::clamp((-static_cast<long>(x) + s - 1) / s, 0L, static_cast<long>(width));
    // The division rounds up to the first column past the image. With x = 2170, s = 4 and width =
    // 10, (2176 - 2170 + 3) / 4 = 2, so columns 0 and 1 are written, from image columns 2170 and
    // 2174. The lower bound c0 makes the range empty when no column lies inside.
    const long c1 = std::clamp((kImageW - x + s - 1) / s, c0, static_cast<long>(width));
    for (long r = 0; r < height; ++r) {
        const long iy = y + r * s;
        if (iy < 0 || iy >= kImageH)
            continue;
        // The index counts bytes from the start of the buffer with a row length of width * px, so
        // unwritten columns keep their place. Values wrap at 256: byte 40 at depth 16 is 296 - 256
        // = 40.
        for (long i = (r * width + c0) * px, end = (r * width + c1) * px; i < end; ++i)
            buffer[i] = static_cast<unsigned char>(i * 7 + depth);
    }
    return result(1);
}

short VEXIL_get_max_param(void)
{
    // Neither recorded nor passed through result(), so a scripted result stays pending for the
    // next call.
    return 1429;
}

short VEXIL_get_Dparam(int tag, double* value)
{
    record("VEXIL_get_Dparam" + num(tag));
    if (tag != 108)
        return result(36);
    *value = 66.5;
    return result(1);
}

short VEXIL_get_Sparam(int tag, wchar_t* buffer, int length)
{
    record("VEXIL_get_Sparam" + num(tag) + num(length));
    if (tag != 5)
        return result(36);
    // Characters beyond 16 bits keep their low 16 bits only.
    std::swprintf(buffer, static_cast<std::size_t>(length), L"Ab\u00e9\u20ac%lc", static_cast<wint_t>(0x1F600));
    return result(1);
}

short VEXIL_get_param_type(int tag)
{
    // Tag 108 is the one VEXIL_get_Dparam answers. Like VEXIL_get_max_param, this leaves the
    // record and a pending result alone.
    return tag == 108 ? 1 : -2;
}

short VEXIL_set_Sparam(int tag, const wchar_t* text, int length)
{
    // Each element is recorded as its hexadecimal value, which keeps the record plain ASCII: "Ab"
    // becomes " 41 62".
    std::string units;
    for (int i = 0; i < length; ++i) {
        char u[16];
        std::snprintf(u, sizeof u, " %x", static_cast<unsigned>(text[i]));
        units += u;
    }
    // This reads the element just after the counted ones, so the caller must provide it; the
    // record tells whether it was a terminator.
    record("VEXIL_set_Sparam" + num(tag) + num(length) + units + (text[length] == L'\0' ? " nul" : " open"));
    return result(1);
}

short VEXIL_exposure_enabled(short enabled)
{
    record("VEXIL_exposure_enabled" + num(enabled));
    return result(1);
}

short VEXIL_exposure_done(short* done)
{
    record("VEXIL_exposure_done");
    *done = 1;
    return result(1);
}

short VEXIL_exit(void)
{
    record("VEXIL_exit");
    return result(1);
}

// Mode 1 writes two uppercase hex digits per byte: "Az" gives "417A" and a length of 4. The output
// must hold twice textLen, and no terminator is added. The casts to unsigned char keep bytes from
// 0x80 up from being sign-extended.
short VEXIL_pn(int mode, const char* text, int textLen, char* out, int* outLen)
{
    record("VEXIL_pn" + num(mode) + num(textLen) + num(*outLen));
    if (mode != 1)
        return result(43);
    if (!text || textLen <= 0)
        return result(100);
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < textLen; ++i) {
        out[2 * i] = hex[(static_cast<unsigned char>(text[i]) >> 4) & 15];
        out[2 * i + 1] = hex[static_cast<unsigned char>(text[i]) & 15];
    }
    *outLen = 2 * textLen;
    return result(1);
}

short VEXIL_set_patient_name(const char* name, int nameLen, const char* id, int idLen)
{
    // The strings are built from pointer and length, so neither needs a terminator. Name "Ab" and
    // id "7" are recorded as "Ab 2 7 1".
    record("VEXIL_set_patient_name " + std::string(name, static_cast<std::size_t>(nameLen)) + num(nameLen) + " " +
           std::string(id, static_cast<std::size_t>(idLen)) + num(idLen));
    return result(1);
}

short VEXIL_reset_patient_name(void)
{
    record("VEXIL_reset_patient_name");
    return result(1);
}

} // extern "C"
