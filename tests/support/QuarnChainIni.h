#pragma once
// The [QUARN] settings with which the ceph panel's fixed preprocessing chain loads cleanly: autolevel
// clips inside their range, DICE2 on, a selected S-curve with its curve section, and the soft-tissue
// keys. scripts/run-demo.sh writes the same keys into the demo's vexil.ini.
namespace vexil::test {

inline constexpr const char* kQuarnChainIni = R"([QUARN]
ClipLowPct = 0.1
ClipHighPct = 0.1
Dice2Enabled = 1
Dice2Strenght = 1.0
Dice2Gamma = 1.5
SelectedSCurve = 1
SelectedSCurveForDice2 = 1
SoftTissueFilterEnabled = 1
SoftTissueFilterScale = 2.5
SoftTissueFilterEdgeThreshold = 55
SoftTissueFilterMarginLim = 2000
[QUARN_S1]
Name = Quarn ceph
NoControlPoints = 9
CurveMode = 1
InputPerCent = 0.5
OutputPerCent = 0.7
x1 = 0
y1 = 0
x2 = 687
y2 = 122
x3 = 1437
y3 = 307
x4 = 1562
y4 = 819
x5 = 1812
y5 = 2047
x6 = 2031
y6 = 3071
x7 = 2187
y7 = 3686
x8 = 2312
y8 = 3891
x9 = 4095
y9 = 4095
)";

} // namespace vexil::test
