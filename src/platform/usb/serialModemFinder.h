#pragma once
// The control box's USB modem device among the system's serial devices: the candidate paths, which
// of them count as the box's modem, and which errors of a read or write mean that it was unplugged.
#include <memory>
#include <string>
#include <vector>

namespace vexil::usb {

class SerialModemFinder {
public:
    // Which paths are the box's modem: a "usbmodem" anywhere in the path (the callout devices the
    // box shows on its original platform), or a "/dev/ttyACM" prefix (Linux's CDC ACM devices).
    enum class Rule { USBMODEM, TTYACM };
    // What a read or write of an unplugged device reports.
    static constexpr int DISCONNECTED = -10;

    // The system's candidates, the "/dev/ttyACM*" devices, judged by the Linux rule; when
    // PLAT_SERIAL_VIRTUAL names a folder, the virtual ports registered there with the box's vendor id
    // (a simulated box on a pty) in their place.
    SerialModemFinder();
    // The given candidates in their order, judged by rule.
    SerialModemFinder(std::vector<std::string> paths, Rule rule);

    // Replaces out with the candidate paths; false when the system's list cannot be read.
    bool candidates(std::vector<std::string>& out) const;
    bool accepts(const std::string& path) const;

    // The errno values of a device that is gone: EIO, ENXIO, ENODEV.
    static bool isDisconnect(int err);
    // DISCONNECTED for such an errno, otherwise otherCode.
    static int mapError(int err, int otherCode);

private:
    bool m_system;
    std::vector<std::string> m_paths;
    Rule m_rule;
};

// The process-wide finder: the system's, unless a test has installed another. Never null.
std::shared_ptr<const SerialModemFinder> serialModemFinder();

} // namespace vexil::usb
