#pragma once
// Protocol values of the compact unit's device with test-only controls. Not part of the exported
// interface.
namespace vexil::vhdev {

struct KestraTiming {
    int autofocusPort = 5008;  // where the chosen layer goes after an autofocus exposure
    int replyLimitMs = 20000;  // one whole reply on the command socket
    int closeBudgetMs = 500;   // a poll's reply still on its way, "unlock" and "exit" of a stop, together
};

KestraTiming kestraTiming();

namespace seam {
void setKestraTiming(const KestraTiming& timing);
void resetKestraTiming();
} // namespace seam

} // namespace vexil::vhdev
