#pragma once
// A stack session file of the layer-stack capture, written by the system's own saveSession into the
// images directory of the loaded main configuration: "<stamp>_<kV>kV_<mA>mA_<ms>ms_HOVLAND.tif" with
// its scrambled ".dat".
//
//   vexil::test::StackFileOptions opts;
//   opts.layers = 5;
//   opts.autoLayer = true;
//   const std::string tif = vexil::test::writeStackSession(opts);
#include <cstdint>
#include <string>

namespace vexil::test {

struct StackFileOptions {
    int layers = 3;         // depth layers, centre in the middle
    bool autoLayer = false; // one more layer, flagged auto, last
    bool multiLayer = true; // [RECO] isMultiLayer
    bool angleMode = false;
    bool flagged = true; // the layers carry their centre and auto flags
    int width = 240;
    int height = 120;
    int prog = 1500;
    int sysId = 18;
    double kV = 65.5;
    double mA = 8.4;
    double ms = 13499.6;
    int xMask = 0; // 5 segments, 1 = dark
    int yMask = 0; // 3 segments
    std::string swOrvex = "3.2.1.0";
    std::string snHovland = "HS-77";
};

// Raw pixel x, y of stack index layer.
inline std::uint16_t stackPixel(int x, int y, int layer)
{
    return static_cast<std::uint16_t>(800 + 5 * x + 3 * y + 97 * layer + ((x * 7 + y * 13) % 23) * 9);
}

// The ".tif" path.
std::string writeStackSession(const StackFileOptions& opts);

} // namespace vexil::test
