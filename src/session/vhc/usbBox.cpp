/*
 * Queries a sensor's USB control box for its software version and uploads new software to it, over
 * one of two links that share the steps in Box and UsbBox. A command leaves through sendCommand;
 * readResponse then gathers bytes from stream() until the link's own parseReplyFromMsg reports a
 * whole reply. updateBoxSw announces the image, waits for the box to accept it and passes the
 * bytes to the link's sendBoxSw, which sends acknowledged blocks on one link and a single frame on
 * the other. connect has to succeed first, and no lock guards the state.
 */
#include "session/vhc/usbBox.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <cstdlib>
#include <vector>

#include "core/LogFile.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "vhc/VhcStreamUSB.h"
#include "vhc/vhcSleep.h"
#include "vhc/vhcSleepTestSeam.h"

namespace vexil::session::vhc {

namespace {

using vexil::vhc::VhcStream;
using vexil::vhc::VhcStreamLibUsb;
using vexil::vhc::VhcStreamUSB;

// Three capitals, one separator and three capitals, as in "ACK-BLK".
constexpr std::size_t kNameChars = 7;
// Counts timeouts since the last acknowledged block; the tenth one ends the upload.
constexpr int kMaxWriteTimeouts = 10;
// Reply reads per block. With 3000 ms for each silent read, a mute box is given up after about 5 x
// 3 = 15 seconds.
constexpr int kAckWaits = 5;
// The 7-character name, one more character and a 4-character length field: 7 + 1 + 4 = 12, the
// offset where the value starts.
constexpr std::size_t kCdcHead = 12;
// How long a sent frame may take to leave the modem's queue.
constexpr int kDrainLimitMs = 10000;
constexpr int kDrainStepMs = 10;

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// A decimal number at the start of text (after blanks), 0 when there is none; saturates instead of
// overflowing.
long long leadingNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    // Either sign is consumed here; a sign without digits after it still yields 0.
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // The cap is applied after every digit, so v * 10 + 9 stays near 1.1e13 and cannot overflow.
    // Reading stops at the first other character: "1024 ok" gives 1024.
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<long long>(v * 10 + (text[i] - '0'), 1LL << 40);
    return negative ? -v : v;
}

unsigned readTimeoutMs()
{
    // Scaling may shrink the limit, so at least 1 ms is kept; a negative value would become a huge
    // wait in the cast to unsigned.
    return static_cast<unsigned>(std::max(1, vexil::vhc::seam::scaledMs(static_cast<int>(Box::READ_TIMEOUT_MS))));
}

// The stream of an older box that is not connected: every operation fails.
class NoStream : public VhcStream {
public:
    // These failure codes make sendCommand report an error and readResponse return an empty reply
    // at once, so the box code needs no separate check for a missing stream.
    int init(int) override { return -1; }
    int open(int) override { return -1; }
    int close() override { return 0; }
    int read(char*, unsigned, unsigned) override { return -1; }
    int write(const char*, unsigned) override { return -1; }
    int getError(int) override { return -1; }
    bool isOpen() override { return false; }
};

NoStream& noStream()
{
    // One shared object is enough because NoStream has no state of its own.
    static NoStream s;
    return s;
}

void putLe32(std::string& out, std::uint32_t v)
{
    // Lowest byte first whatever the host's byte order: 0x80000001 is appended as 01 00 00 80.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

} // namespace

// ---- Box

bool Box::Response::isAckMatch(const std::string& expected) const
{
    // The length check comes first so that offset 4 exists in both names; an empty name, meaning
    // no reply, never matches.
    if (name.size() != kNameChars || expected.size() != kNameChars)
        return false;
    // Index 3 is left out of the comparison, so "GET_VRS" and "GET-VRS" count as the same name.
    return name.compare(0, 3, expected, 0, 3) == 0 && name.compare(4, 3, expected, 4, 3) == 0;
}

std::string Box::Response::toStr() const { return name + " " + value; }

Box::Box(Sptr<ProgressFeedback> fb) : feedback(std::move(fb)) {}

Box::~Box() = default;

std::size_t Box::findReplyName(const std::string& text, char separator)
{
    if (text.size() < kNameChars)
        return std::string::npos;
    for (std::size_t i = 0; i + kNameChars <= text.size(); ++i) {
        if (isCapital(text[i]) && isCapital(text[i + 1]) && isCapital(text[i + 2]) && text[i + 3] == separator &&
            isCapital(text[i + 4]) && isCapital(text[i + 5]) && isCapital(text[i + 6]))
            return i;
    }
    return std::string::npos;
}

Box::Response Box::readResponse()
{
    Response result;
    std::string rx;
    char buffer[512];
    const unsigned timeout = readTimeoutMs();
    // The size is tested before a read, so the last read may take rx past the limit by up to one
    // buffer.
    while (rx.size() < MAX_REPLY_CHARS) {
        // The timeout applies to each read and not to the whole reply. A timeout or an error ends
        // the attempt with an empty name, which is how callers recognize a failure.
        const int n = stream().read(buffer, sizeof buffer, timeout);
        if (n <= 0)
            break;
        // The count is capped at the buffer size so that append cannot read beyond buffer.
        rx.append(buffer, static_cast<std::size_t>(std::min<int>(n, static_cast<int>(sizeof buffer))));
        const std::size_t at = findReplyName(rx, getAckSeparator());
        if (at == std::string::npos)
            continue;
        // Whatever precedes the name is dropped, because parseReplyFromMsg uses fixed offsets
        // counted from the start of the name.
        rx.erase(0, at);
        bool complete = false;
        const std::string value = parseReplyFromMsg(rx, complete);
        // An incomplete reply stays in rx and the next read extends it, so a reply split over
        // several reads is put together here.
        if (complete) {
            result.name = rx.substr(0, kNameChars);
            result.value = value;
            return result;
        }
    }
    VLOG(LS_ERR, "Failed to get expected response, rx: %s.", vexil::vhc::getPrintableString(rx).c_str());
    return result;
}

Box::Response Box::readResponseUntil(const std::string& name)
{
    for (;;) {
        // An empty reply has to end the loop as well, otherwise a silent box would keep it
        // running.
        Response r = readResponse();
        if (r.name.empty() || r.isAckMatch(name))
            return r;
    }
}

// ---- UsbBox

short UsbBox::updateBoxSw(const std::string& firmware)
{
    // Cleared first so that uploadCommFault() describes this upload and not an earlier one.
    commFault = false;
    const int rc = sendCommand("UPD_SWV " + std::to_string(firmware.size()));
    if (rc <= 0) {
        VLOG(LS_ERR, "Failed to start upload to sensor, rc: %s", getStreamErrorStr(rc).c_str());
        return VEXIL_SENSOR_COMM_ERROR;
    }
    // Late replies to earlier commands are skipped here. Just the name of the acceptance is
    // checked, not its value.
    const Response reply = readResponseUntil("UPD-SWV");
    if (reply.name.empty()) {
        VLOG(LS_ERR, "Control box did not allow sw upload. rx: %s.", reply.toStr().c_str());
        return VEXIL_SENSOR_UPLOAD_FAILED;
    }
    const short sent = sendBoxSw(firmware);
    // A refusal or a failed announcement returns before this point and leaves the flag false; it
    // is set when sendBoxSw reports VEXIL_SENSOR_COMM_ERROR. The caller sees
    // VEXIL_SENSOR_UPLOAD_FAILED for any failed transfer and uses the flag to tell the cases
    // apart.
    commFault = sent == VEXIL_SENSOR_COMM_ERROR;
    if (sent != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to upload the software, err: %s.", errStr(sent));
        return VEXIL_SENSOR_UPLOAD_FAILED;
    }
    return VEXIL_OK;
}

// ---- LibUsbBox

LibUsbBox::LibUsbBox(Sptr<ProgressFeedback> fb) : UsbBox(std::move(fb)) {}

LibUsbBox::~LibUsbBox() { usbStream.close(); }

short LibUsbBox::connect()
{
    const int init = usbStream.init(0);
    if (init != 0) {
        VLOG(LS_ERR, "Failed to init usb, err: %s", VhcStreamLibUsb::errStr(init).c_str());
        return VEXIL_SENSOR_SOCKET_ERROR;
    }
    const std::vector<vexil::vhc::VidPid> ids = usbStream.getAvailableVidPids();
    // Both product ids are looked up before anything is opened, so a wrong combination of boxes is
    // reported without touching either of them.
    const bool hasOld = std::find(ids.begin(), ids.end(), VhcStreamLibUsb::getVidPidOld()) != ids.end();
    const bool hasNew = std::find(ids.begin(), ids.end(), VhcStreamLibUsb::getVidPidNew()) != ids.end();
    // With both kinds attached it is unclear which box is meant, so neither is chosen.
    if (hasOld && hasNew) {
        VLOG(LS_ERR, "Both USB sensors found, aborting.");
        return VEXIL_SENSOR_WRONG_MODE;
    }
    // An older box on its own also ends here; isCdcBoxPresent() tells the caller whether that is
    // the case.
    if (!hasNew) {
        VLOG(LS_INFO, "No new usb sensor present.");
        return VEXIL_SENSOR_NOT_PRESENT;
    }
    const int open = usbStream.open(0);
    if (open != 0) {
        VLOG(LS_ERR, "Failed to open USB, err: %s. Aborting.", VhcStreamLibUsb::errStr(open).c_str());
        return VEXIL_SENSOR_CONNECT_ERROR;
    }
    return VEXIL_OK;
}

short LibUsbBox::close() { return usbStream.close() == 0 ? VEXIL_OK : VEXIL_SENSOR_SOCKET_ERROR; }

bool LibUsbBox::isCdcBoxPresent() const
{
    const std::vector<vexil::vhc::VidPid> ids = usbStream.getAvailableVidPids();
    return std::find(ids.begin(), ids.end(), VhcStreamLibUsb::getVidPidOld()) != ids.end();
}

std::string LibUsbBox::askBoxSwVersion()
{
    // When the command cannot be sent, the stored version keeps its former value and only the
    // return value is empty.
    const int rc = sendCommand("GET_VRS");
    if (rc <= 0) {
        VLOG(LS_ERR, "Failed to enquire version, err: %d", rc);
        return std::string();
    }
    const Response reply = readResponse();
    // A single reply is read, without skipping others, so a reply with another name counts as a
    // failure and stores "(error)".
    if (reply.isAckMatch("GET-VRS")) {
        version = reply.value;
    } else {
        VLOG(LS_ERR, "Failed to get control box version");
        version = "(error)";
    }
    return version;
}

char LibUsbBox::getAckSeparator() const { return '-'; }

int LibUsbBox::sendCommand(const std::string& command)
{
    // The carriage return ends the command on this link, so the count returned by write is one
    // more than the command's length.
    const std::string bytes = command + '\r';
    return usbStream.write(bytes.data(), static_cast<unsigned>(bytes.size()));
}

std::string LibUsbBox::parseReply(const std::string& message, bool& complete)
{
    // Example: in "GET-VRS 2.6.3" followed by CR, the CR is at index 13 and the value is the 5
    // characters from offset 8, "2.6.3".
    const std::size_t cr = message.find('\r');
    if (cr == std::string::npos) {
        complete = false;
        return std::string();
    }
    complete = true;
    std::size_t end = cr;
    if (end > 0 && message[end - 1] == '\n')
        --end;
    // A reply of just a name, or a name and one separator, is complete with an empty value; the
    // test also keeps end - 8 from wrapping around.
    if (end <= 8)
        return std::string();
    return message.substr(8, end - 8);
}

std::string LibUsbBox::parseReplyFromMsg(const std::string& message, bool& complete)
{
    return parseReply(message, complete);
}

std::string LibUsbBox::getStreamErrorStr(int code) const { return VhcStreamLibUsb::errStr(code); }

VhcStream& LibUsbBox::stream() { return usbStream; }

const VhcStream& LibUsbBox::stream() const { return usbStream; }

short LibUsbBox::sendBoxSw(const std::string& firmware)
{
    const std::size_t size = firmware.size();
    std::size_t sent = 0;
    // An image of 2500 bytes goes out as 1024, 1024 and 452 bytes, with expected offsets 1024,
    // 2048 and 2500. For an empty image the loop does not run, endConfirmed stays false and the
    // result is an error.
    std::size_t block = std::min(BLOCK_BYTES, size);
    int timeouts = 0;
    // The box confirmed the whole image with "ACK-END <size>" after the last block.
    bool endConfirmed = false;
    while (sent < size) {
        const int rc = usbStream.write(firmware.data() + sent, static_cast<unsigned>(block));
        // After a timeout the same bytes are offered again, since sent has not moved.
        if (rc == 0 || rc == VhcStreamLibUsb::STREAMERR_TIMEOUT) {
            VLOG(LS_NOTE, "Write timeout.");
            if (++timeouts >= kMaxWriteTimeouts)
                return VEXIL_SENSOR_COMM_ERROR;
            continue;
        }
        if (rc < 0) {
            VLOG(LS_NOTE, "Write error to control box, rc: %s. sent: %d", getStreamErrorStr(rc).c_str(),
                 static_cast<int>(sent));
            return VEXIL_SENSOR_COMM_ERROR;
        }
        // A short write moves sent by what was taken, and the next block starts from there.
        sent += std::min(static_cast<std::size_t>(rc), block);

        Response reply;
        // An empty reply only means that one read attempt ended without a full reply; the box may
        // still be busy with the block, so it gets several attempts.
        for (int wait = 0; wait < kAckWaits && reply.name.empty(); ++wait) {
            reply = readResponse();
            if (reply.name.empty())
                VLOG(LS_TRACE, "Retrying waiting for ack.");
        }
        if (reply.name.empty()) {
            VLOG(LS_ERR, "Failed to get ack, aborting upload.");
            return VEXIL_SENSOR_COMM_ERROR;
        }
        const long long offset = leadingNumber(reply.value);
        // Evaluated anew for every reply, so the last one decides: it must be "ACK-END", arrive
        // after the final byte and state the full size.
        endConfirmed = reply.name == "ACK-END" && sent == size && offset == static_cast<long long>(size);
        if (reply.name == "ACK-END") {
            if (sent != size)
                VLOG(LS_ERR, "Unexpected reported end offset: : %d != %d.", static_cast<int>(sent),
                     static_cast<int>(size));
            if (offset != static_cast<long long>(size))
                VLOG(LS_ERR, "Unexpected reported end offset: %d != %d.", static_cast<int>(offset),
                     static_cast<int>(size));
            VLOG(LS_INFO, "Dallow upgrade done.");
        } else if (reply.name == "ACK-BLK") {
            // The box reports the total received so far, not the size of the block. A difference
            // means that both sides disagree on the position, so going on would misplace the
            // remaining data.
            if (offset != static_cast<long long>(sent)) {
                VLOG(LS_ERR, "Unexpected offset from control box: %d != %d. rx: '%s'Aborting upload.",
                     static_cast<int>(offset), static_cast<int>(sent), reply.toStr().c_str());
                return VEXIL_SENSOR_COMM_ERROR;
            }
            if (feedback)
                feedback->setUploadProgress(static_cast<double>(sent) / static_cast<double>(size));
        } else {
            VLOG(LS_WARN, "Unexpeted reply: '%s'.", reply.toStr().c_str());
        }
        // Becomes smaller than BLOCK_BYTES for the tail, and 0 once all is sent, which also ends
        // the loop.
        block = std::min(BLOCK_BYTES, size - sent);
        timeouts = 0;
    }
    // Without the box's confirmation the flash may hold a partial image: never report success.
    if (!endConfirmed) {
        VLOG(LS_ERR, "Control box did not confirm the end of the upload.");
        return VEXIL_SENSOR_COMM_ERROR;
    }
    return VEXIL_OK;
}

// ---- CdcUsbBox

CdcUsbBox::CdcUsbBox(Sptr<ProgressFeedback> fb) : UsbBox(std::move(fb)) {}

CdcUsbBox::~CdcUsbBox() = default;

short CdcUsbBox::connect()
{
    // Replacing the pointer releases the earlier stream; the pause gives the device time before it
    // is set up again.
    if (cdcStream) {
        cdcStream = std::make_shared<VhcStreamUSB>();
        vexil::vhc::sleepMs(200);
    } else {
        cdcStream = std::make_shared<VhcStreamUSB>();
    }
    int rc = 0;
    // A failed init is retried with a fresh stream after 500 ms, whereas a failed open ends the
    // call at once. A false result of sleepMs also ends the retries.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        rc = cdcStream->init(0);
        if (rc == 0) {
            if (attempt > 1)
                VLOG(LS_TRACE, "connected with attemp: %d.", attempt);
            const int open = cdcStream->open(0);
            if (open != 0) {
                VLOG(LS_ERR, "Failed to open USB, err: %s. Aborting.", getStreamErrorStr(open).c_str());
                return VEXIL_SENSOR_CONNECT_ERROR;
            }
            return VEXIL_OK;
        }
        cdcStream = std::make_shared<VhcStreamUSB>();
        if (!vexil::vhc::sleepMs(500))
            break;
    }
    VLOG(LS_ERR, "Failed to init usb, err: %s", getStreamErrorStr(rc).c_str());
    return VEXIL_SENSOR_SOCKET_ERROR;
}

short CdcUsbBox::close()
{
    // The box is the sole owner, so this destroys the stream; later calls reach the failing
    // NoStream through stream().
    cdcStream.reset();
    return VEXIL_OK;
}

std::string CdcUsbBox::askBoxSwVersion()
{
    const int rc = sendCommand("GET_VRS");
    if (rc <= 0) {
        VLOG(LS_ERR, "Failed to enquire version, err: %d", rc);
        return std::string();
    }
    const Response reply = readResponse();
    if (!reply.isAckMatch("GET_VRS"))
        VLOG(LS_ERR, "Failed to get control box version");
    version = reply.value;
    return version;
}

char CdcUsbBox::getAckSeparator() const { return '_'; }

int CdcUsbBox::sendCommand(const std::string& command)
{
    // Sent as it is, without the carriage return that the other link adds.
    return stream().write(command.data(), static_cast<unsigned>(command.size()));
}

std::string CdcUsbBox::parseReply(const std::string& message, bool& complete)
{
    complete = false;
    // Until the 12-character head is there, the length field cannot be read in full.
    if (message.size() < kCdcHead)
        return std::string();
    // The length counts the head too: a field of "  17" means 17 characters in all, so the value
    // is the 5 characters from offset 12.
    long long stated = leadingNumber(message.substr(8, 4));
    // A stated length shorter than the head itself carries no value (and must not read before it).
    if (stated < static_cast<long long>(kCdcHead))
        stated = static_cast<long long>(kCdcHead);
    if (static_cast<long long>(message.size()) < stated)
        return std::string();
    complete = true;
    return message.substr(kCdcHead, static_cast<std::size_t>(stated) - kCdcHead);
}

std::string CdcUsbBox::parseReplyFromMsg(const std::string& message, bool& complete)
{
    return parseReply(message, complete);
}

std::string CdcUsbBox::getStreamErrorStr(int code) const { return "error: " + std::to_string(code); }

VhcStream& CdcUsbBox::stream()
{
    // Callers always get a usable reference, also before connect and after close.
    if (cdcStream)
        return *cdcStream;
    return noStream();
}

const VhcStream& CdcUsbBox::stream() const
{
    if (cdcStream)
        return *cdcStream;
    return noStream();
}

std::string CdcUsbBox::makeFrame(const std::string& firmware)
{
    std::string frame;
    frame.reserve(firmware.size() + 10);
    // The marker 0xABCD, low byte first.
    frame += static_cast<char>(0xCD);
    frame += static_cast<char>(0xAB);
    // The length includes the 10 head bytes (2 + 4 + 4). Firmware of 1000 bytes gives 1010, or
    // 0x3F2, written as F2 03 00 00.
    putLe32(frame, static_cast<std::uint32_t>(firmware.size() + 10));
    putLe32(frame, 0x80000001u);
    frame += firmware;
    return frame;
}

short CdcUsbBox::sendBoxSw(const std::string& firmware)
{
    const std::string frame = makeFrame(firmware);
    // One frame on the wire; a serial line here takes what fits its queue per write, so the rest
    // follows until the frame is complete (each write keeps the stream's own limit).
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const int rc = stream().write(frame.data() + sent, static_cast<unsigned>(frame.size() - sent));
        if (rc == 0) {
            VLOG(LS_ERR, "Upload timeout");
            return VEXIL_SENSOR_UPLOAD_FAILED;
        }
        if (rc < 0) {
            VLOG(LS_ERR, "Failed to start upload to sensor, rc: %s.", getStreamErrorStr(rc).c_str());
            return VEXIL_SENSOR_UPLOAD_FAILED;
        }
        // Only the bytes taken count, so the next write starts exactly behind them; a write that
        // takes nothing is treated as a timeout above.
        sent += static_cast<std::size_t>(rc);
    }
    // The stream discards unsent output when it closes: the frame must have left first.
    if (cdcStream && cdcStream->fd() >= 0) {
        // Polls the count of bytes still queued in the driver every 10 ms, for at most 10 seconds
        // of sleeping. An empty queue or a failing ioctl ends the wait early.
        for (int waited = 0; waited < kDrainLimitMs; waited += kDrainStepMs) {
            int pending = 0;
            if (::ioctl(cdcStream->fd(), TIOCOUTQ, &pending) != 0 || pending <= 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kDrainStepMs));
        }
    }
    return VEXIL_OK;
}

} // namespace vexil::session::vhc
