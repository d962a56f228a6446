#pragma once
// Protocol values of the compact unit's device with test-only controls. Not part of the exported
// interface.
#include <functional>

namespace vexil::vhdev {

struct KestraTiming {
    int autofocusPort = 5008;  // where the chosen layer goes after an autofocus exposure
    int replyLimitMs = 20000;  // one whole reply on the command socket
    int closeBudgetMs = 500;   // a poll's reply still on its way, "unlock" and "exit" of a stop, together
};

KestraTiming kestraTiming();
// Runs the stream's idle hook (below), if one is set.
void streamIdle();

namespace seam {
void setKestraTiming(const KestraTiming& timing);
void resetKestraTiming();
// Called on the grab thread whenever a look at the image connection found nothing waiting, before the
// thread draws any conclusion from it; an empty function removes it.
void setStreamIdleHook(std::function<void()> hook);
} // namespace seam

} // namespace vexil::vhdev
