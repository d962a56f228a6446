#pragma once
// The text-command link of the firmware upgrader to the intraoral sensor's USB control box: the
// box's software version ("GET_VRS") and the upload of new box software ("UPD_SWV <size>"). A box
// running software 2.6.3 or later (product id 0x0D95) is reached over its bulk endpoints
// (LibUsbBox: replies "NAM-NAM value" + CR, the upload in acknowledged blocks of 1024 bytes); an
// older one (0x0D94) over its USB modem device (CdcUsbBox: replies with a 12-character head that
// states their length, the upload as one frame). A box is used by one thread at a time.
#include <memory>
#include <string>

#include "utils/guarded.h"
#include "vhc/VhcStreamLibUsb.h"

namespace vexil::vhc {
class VhcStream;
class VhcStreamUSB;
} // namespace vexil::vhc

namespace vexil::session::vhc {

// Receiver of the upload's progress.
class ProgressFeedback {
public:
    virtual void setStatusInitStream() = 0;
    virtual void setStatusInitOpen() = 0;
    virtual void setStatusInitGetSensorInfo() = 0;
    virtual void setStatusInitDone() = 0;
    // fraction: 0..1 of the firmware acknowledged by the box.
    virtual void setUploadProgress(double fraction) = 0;

protected:
    ~ProgressFeedback() = default;
};

// Deleter of a pointer that does not own its object.
struct null_deleter {
    template <typename T>
    void operator()(T*) const
    {
    }
};

class Box {
public:
    // One reply: a 7-character name ("ACK-BLK"; empty when none was read) and its value.
    struct Response {
        std::string name;
        std::string value;

        // Both names have 7 characters and agree but for the separator at index 3.
        bool isAckMatch(const std::string& expected) const;
        std::string toStr() const;
    };

    // Each read of a reply waits at most this long; a reply read gives up after this many
    // characters without a complete reply.
    static constexpr unsigned READ_TIMEOUT_MS = 3000;
    static constexpr std::size_t MAX_REPLY_CHARS = 100;

    explicit Box(Sptr<ProgressFeedback> feedback);
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    virtual ~Box();

    virtual short connect() = 0;
    virtual short close() = 0;
    // The version text, empty when the command could not be sent.
    virtual std::string askBoxSwVersion() = 0;
    virtual char getAckSeparator() const = 0;
    // Announces the upload and sends firmware: 1, 708 or 712.
    virtual short updateBoxSw(const std::string& firmware) = 0;
    // The stream's write result (above 0 is success).
    virtual int sendCommand(const std::string& command) = 0;
    virtual Response readResponse();
    // Skips replies of other names; the matching one or an empty one.
    virtual Response readResponseUntil(const std::string& name);
    // The value of the reply that starts message; complete false when more bytes are needed.
    virtual std::string parseReplyFromMsg(const std::string& message, bool& complete) = 0;
    virtual std::string getStreamErrorStr(int code) const = 0;
    virtual vexil::vhc::VhcStream& stream() = 0;
    virtual const vexil::vhc::VhcStream& stream() const = 0;

    std::string getVersion() const { return version; }
    // The last upload broke off in its transfer through the link (a write, an acknowledgement with a
    // wrong offset or none, an end the box never confirmed), not through the box's refusal.
    bool uploadCommFault() const { return commFault; }

    // Index of the first reply name (three capitals, separator, three capitals) in text, or npos.
    static std::size_t findReplyName(const std::string& text, char separator);

protected:
    std::string version;
    Sptr<ProgressFeedback> feedback;
    bool commFault = false;
};

class UsbBox : public Box {
public:
    using Box::Box;

    short updateBoxSw(const std::string& firmware) override;
    // The firmware's bytes once the box accepted the upload: 1 or a result code.
    virtual short sendBoxSw(const std::string& firmware) = 0;
};

// The current box, over its bulk endpoints.
class LibUsbBox : public UsbBox {
public:
    static constexpr std::size_t BLOCK_BYTES = 1024;

    explicit LibUsbBox(Sptr<ProgressFeedback> feedback);
    ~LibUsbBox() override;

    // 1; 704 the USB layer failed; 601 no current box (or only an older one); 604 both kinds are
    // present; 703 the box could not be opened.
    short connect() override;
    short close() override;
    std::string askBoxSwVersion() override;
    char getAckSeparator() const override;
    int sendCommand(const std::string& command) override;
    std::string parseReplyFromMsg(const std::string& message, bool& complete) override;
    std::string getStreamErrorStr(int code) const override;
    vexil::vhc::VhcStream& stream() override;
    const vexil::vhc::VhcStream& stream() const override;
    short sendBoxSw(const std::string& firmware) override;

    bool isCdcBoxPresent() const;

    // From offset 8 up to the first CR (a LF just before it excluded); incomplete without a CR.
    static std::string parseReply(const std::string& message, bool& complete);

private:
    vexil::vhc::VhcStreamLibUsb usbStream;
};

// The older box, over its USB modem device.
class CdcUsbBox : public UsbBox {
public:
    explicit CdcUsbBox(Sptr<ProgressFeedback> feedback);
    ~CdcUsbBox() override;

    // 1; 704 no modem device answered in 10 attempts; 703 it could not be opened.
    short connect() override;
    short close() override;
    std::string askBoxSwVersion() override;
    char getAckSeparator() const override;
    int sendCommand(const std::string& command) override;
    std::string parseReplyFromMsg(const std::string& message, bool& complete) override;
    std::string getStreamErrorStr(int code) const override;
    vexil::vhc::VhcStream& stream() override;
    const vexil::vhc::VhcStream& stream() const override;
    short sendBoxSw(const std::string& firmware) override;

    // The reply's stated length L is the decimal number at offset 8; the value is the L - 12
    // characters from offset 12; incomplete while fewer than L (or 12) characters are there.
    static std::string parseReply(const std::string& message, bool& complete);
    // The upload frame: 0xABCD, the frame length, block 1 marked last, the firmware.
    static std::string makeFrame(const std::string& firmware);

private:
    std::shared_ptr<vexil::vhc::VhcStreamUSB> cdcStream;
};

} // namespace vexil::session::vhc
