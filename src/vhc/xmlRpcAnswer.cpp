/*
 * Each conversion first passes usable, then has xmlrpc_decompose_value match the value against a
 * format string, and writes its outputs once env shows no fault. env must come in initialised and
 * without a fault, because fault_occurred is read as the verdict of the decomposition. Strings
 * come back as heap copies, which the function frees after copying them out.
 */
#include "vhc/xmlRpcAnswer.h"

#include "utils/strings.h"

#include <xmlrpc-c/util.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vexil::vhc::xmlrpcanswer {

namespace {

constexpr std::size_t FAULT_TEXT_MAX = 199;

// size must be at least 1, as size - 1 would wrap at 0; both callers check this. With size 8 and
// max 20, a text of 12 characters is cut to 7 and the zero lands in dst[7].
void copyText(char* dst, unsigned size, const char* src, unsigned max)
{
    const std::size_t n = std::min<std::size_t>({std::strlen(src), max, static_cast<std::size_t>(size) - 1});
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool usable(xmlrpc_env* env, xmlrpc_value* value)
{
    // Without an env there is nowhere to put a reason, so the caller gets a bare false.
    if (!env)
        return false;
    if (!value) {
        xmlrpc_env_set_fault(env, XMLRPC_TYPE_ERROR, "No value");
        return false;
    }
    return true;
}

} // namespace

bool toInt(xmlrpc_env* env, xmlrpc_value* value, int& out)
{
    if (!usable(env, value))
        return false;
    xmlrpc_int32 v = 0;
    xmlrpc_decompose_value(env, value, "i", &v);
    if (env->fault_occurred)
        return false;
    out = v;
    return true;
}

bool toText(xmlrpc_env* env, xmlrpc_value* value, char* text, unsigned size, unsigned max)
{
    if (!usable(env, value))
        return false;
    const char* s = nullptr;
    xmlrpc_decompose_value(env, value, "(s)", &s);
    if (env->fault_occurred)
        return false;
    if (text && size > 0)
        copyText(text, size, s, max);
    // Freed even when the caller passed no buffer, since the decomposition allocates it
    // regardless.
    std::free(const_cast<char*>(s));
    return true;
}

bool toSensorParams(xmlrpc_env* env, xmlrpc_value* value, unsigned char* type, short* width, short* height,
                    char* text, unsigned size, unsigned max)
{
    if (!usable(env, value))
        return false;
    xmlrpc_int32 t = 0;
    xmlrpc_int32 w = 0;
    xmlrpc_int32 h = 0;
    const char* s = nullptr;
    xmlrpc_decompose_value(env, value, "(iiis)", &t, &w, &h, &s);
    if (env->fault_occurred)
        return false;
    // Sizes the caller's short cannot hold are no sizes.
    if (w < 0 || h < 0 || w > SHRT_MAX || h > SHRT_MAX) {
        // The decomposition has succeeded by now, so the text must be released on this way out
        // too.
        std::free(const_cast<char*>(s));
        xmlrpc_env_set_fault(env, XMLRPC_TYPE_ERROR, "image size out of range");
        return false;
    }
    if (type)
        *type = static_cast<unsigned char>(t);
    if (width)
        *width = static_cast<short>(w);
    if (height)
        *height = static_cast<short>(h);
    if (text && size > 0)
        copyText(text, size, s, max);
    std::free(const_cast<char*>(s));
    return true;
}

bool toImagingParams(xmlrpc_env* env, xmlrpc_value* value, int* first, unsigned* second)
{
    if (!usable(env, value))
        return false;
    xmlrpc_int32 f = 0;
    xmlrpc_int32 s = 0;
    xmlrpc_decompose_value(env, value, "(ii)", &f, &s);
    if (env->fault_occurred)
        return false;
    if (first)
        *first = f;
    // A negative number wraps here: -1 becomes 4294967295.
    if (second)
        *second = static_cast<unsigned>(s);
    return true;
}

std::string faultText(const char* text)
{
    if (!text)
        return std::string();
    // The limit is applied to the raw text, before quotes and escapes are added.
    const std::string t(text, std::min(std::strlen(text), FAULT_TEXT_MAX));
    return utils::makePrintableStr(t);
}

} // namespace vexil::vhc::xmlrpcanswer
