#pragma once
// The control box's XML-RPC answers decomposed into the command set's outputs, kept apart from the
// calls so that they can be fuzzed. Each returns false, with env holding the reason, when the
// answer does not have the expected shape; the outputs are written only on success, and texts never
// beyond the caller's buffer.
#include <xmlrpc-c/base.h>

#include <string>

namespace vexil::vhc::xmlrpcanswer {

// "i"
bool toInt(xmlrpc_env* env, xmlrpc_value* value, int& out);
// "(s)": at most max characters, cut to a buffer of size bytes, terminated.
bool toText(xmlrpc_env* env, xmlrpc_value* value, char* text, unsigned size, unsigned max);
// "(iiis)": type, width and height narrowed to their types, the text as toText.
bool toSensorParams(xmlrpc_env* env, xmlrpc_value* value, unsigned char* type, short* width, short* height,
                    char* text, unsigned size, unsigned max);
// "(ii)"
bool toImagingParams(xmlrpc_env* env, xmlrpc_value* value, int* first, unsigned* second);

// A fault text for the log: at most 199 characters, in the printable form (double quotes, escapes).
std::string faultText(const char* text);

} // namespace vexil::vhc::xmlrpcanswer
