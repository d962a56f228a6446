/*
 * Checks a text scrambling whose output is a 4-byte little-endian index followed by the text XORed
 * with a constant and a key table, read from that index onwards. Encrypting and decrypting are run
 * against each other, and zero bytes are encrypted to lay the key bytes bare. The table comes from
 * the built-in copy or from a file named in the ini, so the ini has to be loaded before the
 * encoding object is built. The last test follows the scrambled text as hex digits into the
 * command sent to the unit.
 */
#include "xray/orvex/dossierEncoding.h"
#include "xray/orvex/orvexCom.h"

#include "support/LogCapture.h"
#include "utils/strings.h"

#include <gtest/gtest.h>

#include <stdexcept>

using vexil::xray::orvex::DossierEncoding;
using vexil::xray::orvex::DossierKeyTable;
using vexil::xray::orvex::OrvexCom;

namespace {

// The factor 131 is odd, so 256 bytes in a row hold each byte value once, zero and line ends
// included: 7, 138, 13 and so on.
std::string binaryText(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

TEST(DossierEncoding, DecryptRestoresAnyTextForAnyIndex)
{
    const DossierEncoding enc(42, DossierKeyTable::builtin());
    // The last text is 20334 bytes long, so its key bytes run past the end of the 20000-byte table
    // and start over within one text.
    const std::string texts[] = {"", "Doe^John", binaryText(256), binaryText(20001 + 333)};
    // 19999 is the last table position and 20000 the first one past it; the final two values sit
    // at the signed and unsigned 32-bit limits.
    const uint32_t indices[] = {0u, 1u, 19999u, 20000u, 0x7FFFFFFFu, 0xFFFFFFFFu};
    for (const auto& t : texts)
        for (uint32_t i : indices) {
            const std::string data = enc.encrypt(t, i);
            ASSERT_EQ(data.size(), t.size() + 4);
            EXPECT_EQ(enc.decodeIdx(data), i);
            EXPECT_EQ(enc.decrypt(data), t) << "len " << t.size() << " idx " << i;
            // "Doe^John" has exactly 8 characters, so this check applies to the two binary texts;
            // an empty text could not differ from itself.
            if (t.size() > 8) {
                EXPECT_NE(data.substr(4), t) << "text left as it was";
            }
        }
}

TEST(DossierEncoding, EmptyTextIsTheLittleEndianIndexOnly)
{
    const DossierEncoding enc(1, DossierKeyTable::builtin());
    // The explicit length 4 is needed because the expected bytes contain zeros, at which a plain
    // literal would be cut.
    EXPECT_EQ(enc.encrypt("", 1), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(enc.encrypt("", 0x04030201u), std::string("\x01\x02\x03\x04", 4));
}

TEST(DossierEncoding, KeystreamDependsOnlyOnIndexAndPositionAndWraps)
{
    const DossierEncoding enc(7, DossierKeyTable::builtin());
    const auto& table = DossierKeyTable::builtin()->bytes();
    // Zero text bytes expose the keystream: constant XOR table byte.
    const std::string z = enc.encrypt(std::string(3, '\0'), 19999);
    EXPECT_EQ(static_cast<uint8_t>(z[4]), static_cast<uint8_t>(DossierEncoding::KEY_CONSTANT ^ table[19999]));
    EXPECT_EQ(static_cast<uint8_t>(z[5]), static_cast<uint8_t>(DossierEncoding::KEY_CONSTANT ^ table[0]));
    EXPECT_EQ(static_cast<uint8_t>(z[6]), static_cast<uint8_t>(DossierEncoding::KEY_CONSTANT ^ table[1]));

    const std::string a = enc.encrypt("ABCDEF", 500);
    const std::string b = enc.encrypt("ABxDEy", 500);
    // Bytes 0 to 3 are the shared index. After them the two results may differ just where the
    // texts do: at p 6 (C against x) and p 9 (F against y).
    for (std::size_t p = 4; p < a.size(); ++p)
        EXPECT_EQ(a[p] == b[p], "ABCDEF"[p - 4] == "ABxDEy"[p - 4]) << p;
}

TEST(DossierEncoding, SameSeedSameIndexAndData)
{
    const DossierEncoding a(12345, DossierKeyTable::builtin());
    const DossierEncoding b(12345, DossierKeyTable::builtin());
    EXPECT_EQ(a.getRandomUint32(), b.getRandomUint32());
    // A second call on the same object returns the same number: the value is fixed by the seed and
    // does not advance.
    EXPECT_EQ(a.getRandomUint32(), a.getRandomUint32());
    EXPECT_LE(a.getRandomUint32(), 0x7FFFFFFFu);
    EXPECT_EQ(a.encrypt("Smith"), b.encrypt("Smith"));
    EXPECT_NE(a.getRandomUint32(), DossierEncoding(12346, DossierKeyTable::builtin()).getRandomUint32());
}

TEST(DossierEncoding, ShortDataRaisesFormattedInvalidArgument)
{
    const DossierEncoding enc(1, DossierKeyTable::builtin());
    try {
        enc.decrypt("abc");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        // rfind with start 0 acts as a "starts with" test. The text inside the last brackets is
        // left open; just the closing bracket is checked.
        EXPECT_EQ(what.rfind("Fails: [str.size() >= 4] String too short: 3 [", 0), 0u) << what;
        EXPECT_EQ(what.back(), ']');
    }
}

TEST(DossierEncoding, RandomsStringQuotesLines)
{
    const DossierEncoding enc(3, DossierKeyTable::builtin());
    const auto v = enc.generateRandomsVector(3, 0);
    ASSERT_EQ(v.size(), 3u);
    char expected[64];
    // Three bytes at two per line give a full line and a line of one, with no line break after the
    // last. The expected text has 17 characters, well within the buffer.
    std::snprintf(expected, sizeof expected, "\"\\x%02x\\x%02x\"\n\"\\x%02x\"", v[0], v[1], v[2]);
    EXPECT_EQ(enc.generateRandomsString(3, 2), expected);
}

class DossierKeyTableFile : public vexil::test::EnvTempDirTest {};

TEST_F(DossierKeyTableFile, ConfiguredFileReplacesTheBuiltInTable)
{
    EXPECT_EQ(DossierKeyTable::configured(), DossierKeyTable::builtin());

    std::string key(DossierKeyTable::SECRET_LEN, '\0');
    // Byte i of the file is i * 7, so index 3 must pick 21, the value expected below.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i * 7);
    vexil::test::writeFile(file("key.bin"), key);
    loadVexilIni("[ORVEX]\nPatientKeyTableFile = " + file("key.bin") + "\n");
    // Without a table argument the constructor takes the configured one, so it must run after the
    // ini is loaded.
    const DossierEncoding fromFile(9);
    const std::string z = fromFile.encrypt(std::string(1, '\0'), 3);
    EXPECT_EQ(static_cast<uint8_t>(z[4]), static_cast<uint8_t>(DossierEncoding::KEY_CONSTANT ^ 21));

    // A named file the unit does not share must not silently fall back to another table.
    vexil::test::writeFile(file("short.bin"), "abc");
    loadVexilIni("[ORVEX]\nPatientKeyTableFile = " + file("short.bin") + "\n");
    EXPECT_THROW(DossierEncoding(9), std::exception);
    loadVexilIni("[ORVEX]\nPatientKeyTableFile = " + file("missing.bin") + "\n");
    EXPECT_THROW(DossierEncoding(9), std::exception);
}

TEST(PatiCommand, ClearsOrCarriesTheScrambledTexts)
{
    EXPECT_EQ(OrvexCom::getPatiCommand("", ""), "pati cler\r\n");
    // Seven hex digits cannot hold the 4-byte index, which needs eight, so the command falls back
    // to clearing.
    EXPECT_EQ(OrvexCom::getPatiCommand("1234567", "12"), "pati cler\r\n");
    const std::string emptyHex = "01000000";
    EXPECT_EQ(OrvexCom::getPatiCommand(emptyHex, emptyHex), "pati encr 1 \r\n");
    // Eight digits mean an index with no text behind it, so the paid part is left out, while the
    // space after the name part stays before the line end.
    EXPECT_EQ(OrvexCom::getPatiCommand("0100000041", emptyHex), "pati encr 1 name 0100000041 \r\n");
    EXPECT_EQ(OrvexCom::getPatiCommand("0100000041", "0200000042"), "pati encr 1 name 0100000041 paid 0200000042\r\n");

    const std::string hex = OrvexCom::encryptStringToAsciiHex("", 0);
    EXPECT_EQ(hex.size(), 8u);
    const std::string name = OrvexCom::encryptStringToAsciiHex("Doe^Jane", 1);
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The index travels in the first four bytes, so a separately built object can undo the
    // scrambling.
    EXPECT_EQ(DossierEncoding(0).decrypt(vexil::utils::hexToBin(name)), "Doe^Jane");
}

} // namespace
