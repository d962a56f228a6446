#pragma once
// Scrambling of patient names and identifiers for the X-ray unit and the host: a 4-byte key index
// followed by the text XORed with a keystream from a key table. This is obfuscation that the unit
// can undo, not a protection: anyone holding the table reads the text back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexil::xray::orvex {

// The key table both ends of the link hold. The built-in table is the default; the main
// configuration may name a file of exactly SECRET_LEN bytes instead ([ORVEX] PatientKeyTableFile).
class DossierKeyTable {
public:
    using Ptr = std::shared_ptr<const DossierKeyTable>;
    static constexpr std::size_t SECRET_LEN = 20000;

    // Throws std::invalid_argument unless bytes holds exactly SECRET_LEN bytes.
    explicit DossierKeyTable(std::vector<uint8_t> bytes);

    static Ptr builtin();
    // Throws vexil::VhException when the file cannot be read or has another size.
    static Ptr fromFile(const std::string& path);
    // The table the main configuration selects; a named file that cannot be used throws rather than
    // scrambling with a table the unit does not hold.
    static Ptr configured();

    uint8_t at(std::size_t pos) const { return m_bytes[pos]; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

class DossierEncoding {
public:
    static constexpr std::size_t SECRET_LEN = DossierKeyTable::SECRET_LEN;
    // Combined with every table byte.
    static constexpr uint8_t KEY_CONSTANT = 0x5C;

    // Seed = current time in whole seconds.
    DossierEncoding();
    explicit DossierEncoding(uint32_t seed);
    DossierEncoding(uint32_t seed, DossierKeyTable::Ptr table);

    // First draw of uniform [0, 2^31 - 1] from a freshly seeded MT19937.
    uint32_t getRandomUint32() const;

    std::string encrypt(const std::string& text) const;
    std::string encrypt(const std::string& text, uint32_t index) const;
    // Throws std::invalid_argument for data shorter than 4 bytes.
    std::string decrypt(const std::string& data) const;
    // In place; applying it twice restores the data.
    void transform(std::string& data) const;
    uint32_t decodeIdx(const std::string& data) const;

    // Key-material helpers for maintaining the built-in table.
    std::vector<int> generateRandomsVector(int count, int unused) const;
    std::string generateRandomsString(int count, int bytesPerLine) const;
    std::string obfuscateKey() const;

    uint32_t seed() const { return m_seed; }

private:
    uint32_t m_seed;
    DossierKeyTable::Ptr m_table;
};

} // namespace vexil::xray::orvex
