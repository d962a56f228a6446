#pragma once
// The port lists behind SerialPortManager (internal to the layer; tests use it with fake trees).
#include <string>
#include <vector>

namespace plat::serial {

struct PortEntry {
    std::string path; // the device node
    std::string name;
    int vendor = -1; // -1: no USB device above the port
    int product = -1;
};

// Ttys of a sysfs class folder ("/sys/class/tty") that have a device behind them and a node in
// devDir ("/dev").
std::vector<PortEntry> listSysfsPorts(const std::string& sysClassTty, const std::string& devDir);
// Walks up from the tty's device to the first folder holding idVendor and idProduct (hex).
bool usbIdsOf(const std::string& sysClassTty, const std::string& name, int& vendor, int& product);
// Port files of a virtual-port folder whose ttys exist.
std::vector<PortEntry> listVirtualPorts(const std::string& dir);

} // namespace plat::serial
