// The scanner's calibration transfer as the SDK stores it: a "CDb" header whose declared length may
// disagree with the bytes received, then the data, checked against the file layout before it
// replaces the scanner's "section.dat". A real transfer is tens of megabytes, so the input describes
// one: bits 0..2 of byte 0 pick the data's size class (bit 3: the input's last 60 bytes end the data as its
// trailer; bit 4: no header; bit 5: the header declares the int32 of bytes 3..6 instead of the
// data's length), bytes 1 and 2 a signed size offset from it, and the rest after byte 6 is the
// data's start; what lies between is zeros. Afterwards "section.dat" is the old file or exactly the
// data, and then a usable one, and no temporary file is left.
//
// The SDK allocates its pipeline images and gain planes at their largest sizes when it loads: the
// process holds about 140 MB under ASan before the first input. Single allocations keep the limit.
// A transfer of either real layout builds, writes and checks a 28 to 37 MB file: 1 to 6 s under
// ASan, by the machine's load.
// fuzz-options: -rss_limit_mb=512 -timeout=20
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzzFile.h"
#include "scanner-sdk/calibrationData.h"
#include "scanner-sdk/calibrationTransfer.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sdkResources.h"

namespace {

constexpr size_t kTrailer = sizeof(CALIBRATION_TAG);

bool sameStart(const std::string& path, const unsigned char* data, size_t size)
{
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != size || ec)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> head(std::min<size_t>(size, 4096));
    in.read(head.data(), std::streamsize(head.size()));
    if (!in || std::memcmp(head.data(), data, head.size()) != 0)
        return false;
    std::vector<char> tail(std::min<size_t>(size, kTrailer));
    in.seekg(std::streamoff(size - tail.size()));
    in.read(tail.data(), std::streamsize(tail.size()));
    return in && std::memcmp(tail.data(), data + size - tail.size(), tail.size()) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7)
        return 0;
    const int64_t extraRows = 2 * 480 * int64_t(1628);
    const int64_t classes[] = {0, OLDCALFILESIZE, CURCALFILESIZE, CURCALFILESIZE + extraRows,
                               OLDCALFILESIZE + extraRows};
    const bool trailer = (data[0] & 8) && size >= 7 + kTrailer;
    const bool header = !(data[0] & 16);
    const int16_t offset = int16_t(data[1] | data[2] << 8);
    const uint8_t* head = data + 7;
    const size_t headSize = size - 7 - (trailer ? kTrailer : 0);
    int64_t dataSize = classes[(data[0] & 7) % 5] + offset;
    if (dataSize < int64_t(headSize))
        dataSize = int64_t(headSize);
    if (trailer)
        dataSize += int64_t(kTrailer);

    // The receive buffer, zeros where no input went.
    static std::vector<unsigned char> transfer;
    const size_t before = header ? PACKET_SIZE : 0;
    const size_t total = before + size_t(dataSize);
    transfer.assign(std::max<size_t>(total, PACKET_SIZE), 0);
    if (header) {
        SetInt32(transfer.data(), 0, TAG_CDb);
        int32_t declared = int32_t(dataSize);
        if (data[0] & 32)
            std::memcpy(&declared, data + 3, 4);
        SetInt32(transfer.data(), 2, declared);
    }
    std::memcpy(transfer.data() + before, head, headSize);
    if (trailer)
        std::memcpy(transfer.data() + total - kTrailer, data + size - kTrailer, kTrailer);
    // Data that begins with the header's tag is a transfer with a header; those are made above.
    if (!header && total >= 4 && GetInt32(transfer.data(), 0) == TAG_CDb)
        return 0;

    const std::string dir = fuzz::folder();
    static const bool named = [&] {
        SpecialPath.assign(dir.begin(), dir.end());
        SpecialPath += L'/';
        return true;
    }();
    (void)named;
    const std::string path = fuzz::writeFile("section.dat", "old");
    gReceivedBytes = int32_t(total);
    ReceiveCalibration(reinterpret_cast<TPacketCalibration*>(transfer.data()));

    std::error_code ec;
    if (std::filesystem::exists(path + ".tmp", ec))
        __builtin_trap();
    const bool old = std::filesystem::file_size(path, ec) == 3 && !ec;
    if (!old) {
        // Stored: the data up to the shorter of the declared and the received length.
        int64_t stored = dataSize;
        if (header && (data[0] & 32)) {
            int32_t declared = 0;
            std::memcpy(&declared, data + 3, 4);
            stored = std::min<int64_t>(stored, declared);
        }
        if (stored < 1 || !sameStart(path, transfer.data() + before, size_t(stored)) ||
            checkCalibrationFileValid(path.c_str()) < 0)
            __builtin_trap();
    }
    return 0;
}
