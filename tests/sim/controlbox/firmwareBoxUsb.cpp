/*
 * Plays the box's end of the command and upload dialogue. The device's OUT handler feeds onOut,
 * where m_expected decides how bytes are read: below 0 as text gathered into CR-ended commands,
 * otherwise as firmware data to acknowledge. Replies go into the device's IN queue. One mutex
 * guards the state shared by the transfer thread and the test that scripts and inspects the box.
 */
#include "controlbox/firmwareBoxUsb.h"

#include <cstdlib>

namespace vexil::sim {

FirmwareBoxUsb::FirmwareBoxUsb(FakeUsbBus& bus, const std::string& version)
    : m_device(bus.plug(VENDOR, PRODUCT)), m_version(version), m_nextVersion(version)
{
    // The handler holds a bare this, so the box has to outlive the OUT transfers on its device.
    m_device->setOutHandler([this](const std::string& bytes) { onOut(bytes); });
}

void FirmwareBoxUsb::setVersionAfterUpload(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextVersion = version;
}

void FirmwareBoxUsb::pushVersionReply(const std::string& raw)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_versionReplies.push_back(raw);
}

void FirmwareBoxUsb::refuseUpload()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuse = true;
}

void FirmwareBoxUsb::replaceAck(std::size_t block, const std::string& raw)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acks[block] = raw;
}

std::vector<std::size_t> FirmwareBoxUsb::blocks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks;
}

std::string FirmwareBoxUsb::firmware() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmware;
}

std::vector<std::string> FirmwareBoxUsb::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

bool FirmwareBoxUsb::uploaded() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploaded;
}

void FirmwareBoxUsb::onOut(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_expected >= 0) {
        const std::size_t index = m_blocks.size();
        m_blocks.push_back(bytes.size());
        m_firmware += bytes;
        m_expected -= static_cast<long long>(bytes.size());
        std::string reply;
        // With 2500 bytes announced, blocks of 1024, 1024 and 452 get ACK-BLK 1024, ACK-BLK 2048
        // and ACK-END 2500.
        if (m_expected <= 0) {
            reply = "ACK-END " + std::to_string(m_firmware.size()) + "\r";
            m_expected = -1;
            m_uploaded = true;
            m_version = m_nextVersion;
        } else {
            reply = "ACK-BLK " + std::to_string(m_firmware.size()) + "\r";
        }
        // A scripted answer changes only what the host reads: the block is already counted, and a
        // last block has already completed the upload.
        const auto scripted = m_acks.find(index);
        if (scripted != m_acks.end())
            reply = scripted->second;
        if (!reply.empty())
            m_device->queueIn(reply);
        return;
    }
    m_line += bytes;
    std::size_t cr;
    // One transfer may hold several commands or part of one; an unfinished rest stays in m_line.
    while ((cr = m_line.find('\r')) != std::string::npos) {
        const std::string line = m_line.substr(0, cr);
        m_line.erase(0, cr + 1);
        command(line);
    }
}

// Runs with m_mutex held by onOut, so it must not lock it again.
void FirmwareBoxUsb::command(const std::string& line)
{
    m_commands.push_back(line);
    const std::string name = line.substr(0, 7);
    if (name == "GET_STS") {
        m_device->queueIn("GET-STS 8\r");
    } else if (name == "GET_VRS") {
        if (!m_versionReplies.empty()) {
            m_device->queueIn(m_versionReplies.front());
            m_versionReplies.erase(m_versionReplies.begin());
        } else {
            m_device->queueIn("GET-VRS " + m_version + "\r");
        }
    } else if (name == "UPD_SWV" && !m_refuse) {
        // From here onOut takes transfers as data: "UPD_SWV 2500" sets 2500, as atoll skips the
        // space.
        m_expected = std::atoll(line.c_str() + 7);
        m_firmware.clear();
        m_blocks.clear();
        m_device->queueIn("UPD-SWV " + std::to_string(m_expected) + "\r");
    }
}

} // namespace vexil::sim
