#pragma once
// Test-only redirection of the control box's XML-RPC link: its fixed HTTP port and the port of its
// image data connection. Not part of the exported interface.
namespace vexil::vhc::seam {

// Links made afterwards call the box on port instead of 80; 0 restores it.
void setXmlRpcPort(int port);
void resetXmlRpcPort();
int xmlRpcPort(int asked);

// Links made afterwards connect their data channel to port instead of 39002; 0 restores it.
void setXmlRpcDataPort(int port);
void resetXmlRpcDataPort();
int xmlRpcDataPort(int asked);

} // namespace vexil::vhc::seam
