#pragma once
// Test-only access to the older device's file statics. Not part of the exported interface.
namespace vexil::vhc::orig::seam {

// UseXMLRPC, ServerEnd and XferCount back to 0.
void resetStatics();
short useXmlRpc();
int serverEnd();

} // namespace vexil::vhc::orig::seam
