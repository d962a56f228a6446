#pragma once
// Pieces shared by the targets that drive the control box's command sets over an in-memory box.
#include "vhc/VhcComm.h"
#include "vhc/vhcSleepTestSeam.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace fuzz {

// A buffer of size bytes followed by a guard that nothing may touch.
struct Guarded {
    explicit Guarded(size_t size) : bytes(size + 16, '\xA5'), size(size) {}
    char* data() { return &bytes[0]; }
    void check() const
    {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != '\xA5')
                __builtin_trap();
    }
    void checkText() const
    {
        check();
        if (std::memchr(bytes.data(), '\0', size) == nullptr)
            __builtin_trap();
    }
    std::string bytes;
    size_t size;
};

// One text reply into a buffer of size bytes: terminated within it when taken, nothing written past it.
inline void guardedText(vexil::vhc::VhcComm& comm, int (vexil::vhc::VhcComm::*get)(char*, unsigned), size_t size)
{
    Guarded text(size);
    if ((comm.*get)(text.data(), static_cast<unsigned>(size)) == 1)
        text.checkText();
    text.check();
}

// The command sets' fixed waits take no time here.
inline void noWaits()
{
    static const bool scaled = [] {
        vexil::vhc::seam::setTimeScale(0);
        return true;
    }();
    (void)scaled;
}

} // namespace fuzz
