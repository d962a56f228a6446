/*
 * Scrambles text for the link with the unit and restores it, by XORing it with bytes of a
 * 20000-byte key table. The table comes from a fixed seed or from a configured file, and is shared
 * read-only between the encoders that use it. encrypt() puts a 4-byte start index before the text
 * and runs transform(), which reads that index back from the data; decrypt() runs the same
 * transform() and drops the index. An encoder's own seed picks the index and feeds the generator
 * helpers, but has no influence on the table.
 */
#include "xray/orvex/dossierEncoding.h"

#include "core/VhException.h"
#include "core/vexiliniClass.h"
#include "utils/fileUtils.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include <ctime>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace vexil::xray::orvex {

namespace {

const ini::IniItemSec<char*> KEY_TABLE_FILE{"ORVEX", "PatientKeyTableFile", ""};

// The built-in table is generated from a fixed seed rather than pasted into the source; the bytes
// are the same in every build, which is all that both ends of the link need.
constexpr uint32_t BUILTIN_TABLE_SEED = 0x4F52u;

// Writes the bytes as C string literals. With perLine 2, the bytes 0a ff 01 give one literal with
// two escapes and a second one on the next line; no break follows the last byte. A perLine of 0 or
// less keeps everything on one line.
std::string quoteBytes(const std::vector<uint8_t>& bytes, int perLine)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += "\\x";
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
        if (perLine > 0 && (i + 1) % static_cast<std::size_t>(perLine) == 0 && i + 1 < bytes.size())
            out += "\"\n\"";
    }
    out += '"';
    return out;
}

// The result depends only on seed and count. The Boost distribution matters, because the standard
// library leaves the algorithm of its own to each implementation. Another generator, distribution
// or range would change the built-in table, and the two ends of the link would no longer match.
std::vector<uint8_t> randomBytes(uint32_t seed, std::size_t count)
{
    boost::random::mt19937 gen(seed);
    boost::random::uniform_int_distribution<int> dist(0, 255);
    std::vector<uint8_t> v(count);
    for (auto& b : v)
        b = static_cast<uint8_t>(dist(gen));
    return v;
}

} // namespace

DossierKeyTable::DossierKeyTable(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes))
{
    // at() does no range check, so this test is what keeps every position below SECRET_LEN valid.
    if (m_bytes.size() != SECRET_LEN)
        throw std::invalid_argument("Key table must hold 20000 bytes, has " + std::to_string(m_bytes.size()) + ".");
}

DossierKeyTable::Ptr DossierKeyTable::builtin()
{
    // Created on first use, and the language makes that initialisation thread-safe. Later callers
    // share the same table.
    static const Ptr table = std::make_shared<const DossierKeyTable>(randomBytes(BUILTIN_TABLE_SEED, SECRET_LEN));
    return table;
}

DossierKeyTable::Ptr DossierKeyTable::fromFile(const std::string& path)
{
    vexil::utils::RegularFileStream in(path);
    if (!in)
        throw VH_EXCEPTION("Cannot open patient key table: %s.", path.c_str());
    std::vector<uint8_t> bytes;
    bytes.reserve(SECRET_LEN + 1);
    char buf[4096];
    // Reading stops as soon as the file proves too long. A file of 1 MB ends after five blocks, at
    // 20480 bytes, and then fails the size check.
    while (in && bytes.size() <= SECRET_LEN) {
        in.read(buf, sizeof buf);
        bytes.insert(bytes.end(), buf, buf + in.gcount());
    }
    if (bytes.size() != SECRET_LEN)
        throw VH_EXCEPTION("Patient key table %s must hold %d bytes.", path.c_str(), static_cast<int>(SECRET_LEN));
    return std::make_shared<const DossierKeyTable>(std::move(bytes));
}

DossierKeyTable::Ptr DossierKeyTable::configured()
{
    const std::string path = VexilIni::getItem(KEY_TABLE_FILE, 1024);
    if (path.empty())
        return builtin();
    // One cached file table; a changed setting loads the new file.
    static std::mutex mtx;
    static std::string cachedPath;
    static Ptr cached;
    // The lock is held during loading too, so threads that arrive together load the file once.
    std::lock_guard<std::mutex> lock(mtx);
    if (!cached || cachedPath != path) {
        // The path is recorded only after loading succeeded. If fromFile() throws, the old table
        // and its path stay paired and the next call tries again. Encoders holding the previous
        // table keep it alive through their pointer.
        cached = fromFile(path);
        cachedPath = path;
    }
    return cached;
}

DossierEncoding::DossierEncoding() : DossierEncoding(static_cast<uint32_t>(std::time(nullptr))) {}

DossierEncoding::DossierEncoding(uint32_t seed) : DossierEncoding(seed, DossierKeyTable::configured()) {}

// A null table selects the built-in one, so m_table is never null afterwards.
DossierEncoding::DossierEncoding(uint32_t seed, DossierKeyTable::Ptr table)
    : m_seed(seed), m_table(table ? std::move(table) : DossierKeyTable::builtin())
{
}

uint32_t DossierEncoding::getRandomUint32() const
{
    boost::random::mt19937 gen(m_seed);
    boost::random::uniform_int_distribution<uint32_t> dist(0, 0x7FFFFFFFu);
    return dist(gen);
}

std::string DossierEncoding::encrypt(const std::string& text) const { return encrypt(text, getRandomUint32()); }

std::string DossierEncoding::encrypt(const std::string& text, uint32_t index) const
{
    // The index goes out lowest byte first, so 0x01020304 becomes 04 03 02 01, the order
    // decodeIdx() expects. It must be in place before transform() runs.
    std::string data(4, '\0');
    for (int i = 0; i < 4; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<char>((index >> (8 * i)) & 0xFFu);
    data += text;
    transform(data);
    return data;
}

std::string DossierEncoding::decrypt(const std::string& data) const
{
    std::string copy = data;
    // XOR undoes itself, so the scrambling step also restores the text. For short data it throws
    // before substr() is reached.
    transform(copy);
    return copy.substr(4);
}

void DossierEncoding::transform(std::string& data) const
{
    const uint64_t index = decodeIdx(data);
    for (std::size_t p = 4; p < data.size(); ++p) {
        // The sum is 64 bits wide, so an index near the 32-bit limit does not wrap before the
        // modulo. With index 19999 the first text byte uses the last table byte and the second one
        // table byte 0.
        const std::size_t keyPos = static_cast<std::size_t>((index + (p - 4)) % SECRET_LEN);
        data[p] = static_cast<char>(static_cast<uint8_t>(data[p]) ^ KEY_CONSTANT ^ m_table->at(keyPos));
    }
}

uint32_t DossierEncoding::decodeIdx(const std::string& str) const
{
    if (str.size() < 4)
        throw std::invalid_argument(Formatter(__FILE__, __LINE__)
                                    << "Fails: [str.size() >= 4] String too short: " << str.size());
    uint32_t v = 0;
    // The cast to an unsigned byte prevents sign extension, which would overwrite the higher bits
    // for bytes from 0x80 up.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(str[static_cast<std::size_t>(i)]);
    return v;
}

std::vector<int> DossierEncoding::generateRandomsVector(int count, int) const
{
    std::vector<int> out;
    // A negative count would turn into a huge size in the cast below.
    if (count <= 0)
        return out;
    for (uint8_t b : randomBytes(m_seed, static_cast<std::size_t>(count)))
        out.push_back(b);
    return out;
}

std::string DossierEncoding::generateRandomsString(int count, int bytesPerLine) const
{
    return quoteBytes(count > 0 ? randomBytes(m_seed, static_cast<std::size_t>(count)) : std::vector<uint8_t>(),
                      bytesPerLine);
}

std::string DossierEncoding::obfuscateKey() const
{
    std::vector<uint8_t> bytes = m_table->bytes();
    // transform() applies both the table byte and the constant, so this prints the bytes that text
    // is effectively combined with.
    for (auto& b : bytes)
        b = static_cast<uint8_t>(b ^ KEY_CONSTANT);
    return quoteBytes(bytes, 20);
}

} // namespace vexil::xray::orvex
