#pragma once
// Test-only replacement of the factories that SessionFactories::init builds. Not part of the exported
// interface.
#include <functional>
#include <vector>

namespace vexil::session {
class FactoryIF;
}

namespace vexil::session::seam {

// Appends the factories of one table build; the table owns them. Called on every init().
using FactoryBuilder = std::function<void(std::vector<FactoryIF*>& table)>;

void setFactoryBuilder(FactoryBuilder builder);
// Back to the library's own factories.
void resetFactoryBuilder();

} // namespace vexil::session::seam
