#pragma once
// String toolbox: hex text, prefix/suffix tests, narrow/wide conversions, bounded copies, strict
// number parsing, trimming, splitting, reply parameters, printable log text, and MD5.
#include <cstdint>
#include <string>
#include <vector>

namespace vexil::utils {

// ---- MD5 (RFC 1321 interface; the device logins need it) ----

// Same fields as the RFC's context.
struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2]; // number of bits mod 2^64, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len);
// Writes the 16-byte digest and clears the whole context.
void MD5Final(unsigned char digest[16], MD5_CTX* ctx);
void MD5Calc(const unsigned char* data, unsigned int len, unsigned char* digest);
// 32 lower-case hex digits and a NUL; writes nothing when outSize < 33.
void MD5Print(const unsigned char* digest, char* out, int outSize);

// ---- Hexadecimal text ----

// The value of one hex digit (either case), -1 for any other character.
int hexDigitValue(char c);
// Appends two upper-case hex digits per byte, each pair preceded by "\x" when withPrefix.
std::string& binToHex(const char* data, int len, std::string& out, bool withPrefix);
std::string binToHex(const char* data, int len, bool withPrefix);
std::string binToHex(const std::string& data, bool withPrefix);
// Appends the bytes of plain or "\x"-prefixed hex pairs; stops at the first invalid pair.
std::string& hexToBin(const char* text, int len, std::string& out);
std::string hexToBin(const std::string& text);

// ---- Beginnings and endings (false for an empty or null head/tail) ----

bool stringStartsWith(const std::string& text, const char* head);
bool stringStartsWith(const std::string& text, const std::string& head);
bool stringEndsWith(const std::string& text, const char* tail);
bool stringEndsWith(const std::string& text, const std::string& tail);
bool stringStartsWith_ci(const std::string& text, const char* head);
bool stringStartsWith_ci(const std::string& text, const std::string& head);
bool stringEndsWith_ci(const std::string& text, const char* tail);
bool stringEndsWith_ci(const std::string& text, const std::string& tail);

// ---- Narrow (one byte) and wide (wchar_t) conversions ----
// Null pointers throw VhException "Null string, %p, %p.".

// n 0 means the whole source. Copies at most cap - 1 characters, stopping at a NUL, and terminates.
// Returns 0, -2 when the source did not fit (truncated), -1 when cap < 2 (nothing written).
int convAnsiToWide(const char* src, wchar_t* dst, unsigned long cap, unsigned long n);
// Wide characters >= 255 become 255; negative ones keep their low byte.
int convWideToAnsi(const wchar_t* src, char* dst, unsigned long cap, unsigned long n);

// First n characters (all when n is 0 or beyond the length), ending early at a NUL byte.
std::wstring convAnsiToWide(const char* src, unsigned long n = 0);
std::wstring convAnsiToWide(const std::string& src, unsigned long n = 0);
// First n characters (all when n is 0 or beyond the length); NULs are copied like others.
std::string convWideToAnsi(const std::wstring& src, unsigned long n = 0);
// Exactly n characters (n 0 means the length of src): src up to its first NUL, then NULs.
std::string convWideToAnsi(const wchar_t* src, unsigned long n = 0);

// ---- Bounded copies ----
// Copies and pads dst with NULs. When src has cap or more characters, dst gets cap - 1 of them
// plus a NUL and the result is -1, else 0. Null src/dst or cap <= 0 throw VhException.

int cpyStr(const char* src, char* dst, int cap);
int cpyStr(const std::string& src, char* dst, int cap);
int cpyStr(const wchar_t* src, wchar_t* dst, int cap);
int cpyStr(const std::wstring& src, wchar_t* dst, int cap);

// ---- Strict number parsing ----

enum Str2NumericError {
    S2N_SUCCESS = 0,
    S2N_EMPTY = 1,         // first character is the terminating NUL (or no text at all)
    S2N_OVERFLOW = 2,      // above the target range
    S2N_UNDERFLOW = 3,     // below the target range
    S2N_INCONVERTIBLE = 4, // no number at the start of the text
};

// Leading white space and sign accepted, trailing text allowed and reported through end.
// value is written only on success.
Str2NumericError str2int(const char* text, int& value, char** end = nullptr, int base = 10);
Str2NumericError str2int(const wchar_t* text, int& value, wchar_t** end = nullptr, int base = 10);
// S2N_OVERFLOW / S2N_UNDERFLOW mean +/- infinity; an underflow towards zero is no error.
Str2NumericError str2dbl(const char* text, double& value, char** end = nullptr);
Str2NumericError str2dbl(const wchar_t* text, double& value, wchar_t** end = nullptr);

// ---- File-name texts (the last "." anywhere in the text counts) ----

void setFileSuffix(std::string& path, const std::string& ext);
std::string getWithExt(const std::string& path, const char* ext);

// ---- Trimming ----

// Space, CR, LF, HT, VT, FF.
inline constexpr const char* toTrimDefault = " \r\n\t\v\f";
inline constexpr const wchar_t* toTrimDefaultW = L" \r\n\t\v\f";

// In place; a null set means the default set.
std::string& trim(std::string& text, const char* set = nullptr);
std::string& trimBegin(std::string& text, const char* set = nullptr);
std::string& trimEnd(std::string& text, const char* set = nullptr);
std::wstring& trim(std::wstring& text, const wchar_t* set = nullptr);
std::wstring& trimBegin(std::wstring& text, const wchar_t* set = nullptr);
std::wstring& trimEnd(std::wstring& text, const wchar_t* set = nullptr);
// On a copy; a null text counts as empty.
std::string trim(const char* text, const char* set = nullptr);
std::string trimBegin(const char* text, const char* set = nullptr);
std::string trimEnd(const char* text, const char* set = nullptr);
// A null or empty set returns the text unchanged (no default set here).
std::string stringTrim(const std::string& text, const char* set);
std::string stringTrimEnd(const std::string& text, const char* set);

// ---- Splitting and reply parameters ----

// Appends every non-empty run of non-delimiters; returns out.size() (earlier content included).
int splitline(const std::string& text, const std::string& delims, std::vector<std::string>& out);
// Default delimiters ", \n\r\t".
int splitline(const std::string& text, std::vector<std::string>& out);
int splitline(const char* text, std::vector<std::string>& out);
// Clears out, then splits into alternating delimiter runs and tokens. startsWithToken is false
// when the first element is a delimiter run or nothing was found.
int splitKeepDelims(const std::string& text, const std::string& delims, std::vector<std::string>& out,
                    bool& startsWithToken);

// Value of name in a device reply (name at the start or after one of seps). Returns 0, -1 name not
// found, -2 no value, -3 on an exception.
int parseParam(const std::string& text, const std::string& name, const std::string& seps,
               const std::string& term, std::string& value);
// 0 and the number; -1 when parseParam fails, -2 when the value is no decimal int (value = defaultValue).
int parseIntParam(const std::string& text, const std::string& name, const std::string& seps,
                  const std::string& term, int& value, int defaultValue);

// ---- Device configuration lines for the log ----

// A configuration line's URL with its password hidden: the first shownFields fields separated by '/'
// stay (host and port, a device name), whatever follows them becomes "(not shown)". A colon is not
// needed, so a line without a port is masked too.
std::string maskUrlPassword(const std::string& url, int shownFields);

// ---- Printable text for the log ----

// Quoted, escaped, one line: \\, \", \xNN for non-printables. Every log record that shows a text from
// a host, a file or a device shows it through this, so that no such text can break a record in two.
std::string makePrintableStr(const std::string& text);
// A null text prints as "".
std::string makePrintableStr(const char* text);
std::string makePrintableStr(const std::wstring& text);

} // namespace vexil::utils
