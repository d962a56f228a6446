#pragma once
// Small FANN networks written at test time in place of trained network files: one layer of weights from
// the inputs straight to linear outputs, so that output k = bias + sum of weight_i x input_i.
#include <string>
#include <vector>

namespace vexil::test {

struct LinearNet {
    unsigned int inputs = 5;
    unsigned int outputs = 1;
    std::vector<float> weights; // one per input (missing ones 0), the same for every output
    float bias = 0.0f;
};

// Saves the network at path (FANN's own text format); false when FANN could not create or save it.
bool writeFannNet(const std::string& path, const LinearNet& net);

} // namespace vexil::test
