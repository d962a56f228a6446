#pragma once
// The control box's firmware side on the fake USB bus: a box with the current box's ids that answers
// "GET_STS", "GET_VRS" and "UPD_SWV <size>" (commands end with CR, replies "NAM-NAM value" + CR)
// and then takes the announced bytes, answering each OUT transfer with "ACK-BLK <received>" and the
// last one with "ACK-END <total>". After a complete upload it reports the next version. Faults are
// scripted per block (by its index from 0) or per command.
//
//   auto bus = std::make_shared<FakeUsbBus>();
//   FirmwareBoxUsb box(*bus, "2.6.4");
//   box.setVersionAfterUpload("2.7.0");
//   vexil::usb::seam::setBackend(bus);
#include "controlbox/fakeUsbBus.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::sim {

class FirmwareBoxUsb {
public:
    static constexpr uint16_t VENDOR = 0x1E3B;
    static constexpr uint16_t PRODUCT = 0x0D95;

    FirmwareBoxUsb(FakeUsbBus& bus, const std::string& version);

    FakeUsbDevice& device() { return *m_device; }

    void setVersionAfterUpload(const std::string& version);
    // Replies of "GET_VRS" in order (raw bytes, line end included) before the built one again.
    void pushVersionReply(const std::string& raw);
    // "UPD_SWV" gets no answer.
    void refuseUpload();
    // The answer to the OUT transfer with this index, in place of its acknowledgement (empty: none).
    void replaceAck(std::size_t block, const std::string& raw);

    // Sizes of the OUT transfers of the upload, and the bytes received.
    std::vector<std::size_t> blocks() const;
    std::string firmware() const;
    std::vector<std::string> commands() const;
    bool uploaded() const;

private:
    void onOut(const std::string& bytes);
    void command(const std::string& line);

    std::shared_ptr<FakeUsbDevice> m_device;
    mutable std::mutex m_mutex;
    std::string m_line;
    std::string m_version;
    std::string m_nextVersion;
    std::vector<std::string> m_versionReplies;
    bool m_refuse = false;
    std::map<std::size_t, std::string> m_acks;
    long long m_expected = -1; // bytes announced and not yet received; -1 outside an upload
    std::vector<std::size_t> m_blocks;
    std::string m_firmware;
    std::vector<std::string> m_commands;
    bool m_uploaded = false;
};

} // namespace vexil::sim
