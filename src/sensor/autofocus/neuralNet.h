#pragma once
// Second estimate of the autofocus layer position from the jaw landmarks: one trained network per jaw
// ("afy.net" upper, "afa.net" lower, in the read-only data directory), each fed five numbers derived from
// the landmarks. Networks are loaded afresh for every estimate and released after its one run.
#include <string>

#include "sensor/autofocus/FeaturePositions.h"
#include "utils/guarded.h"

struct fann;

namespace vexil::sensor::autofocus {

class NeuralNet {
public:
    explicit NeuralNet(const vexil::Sptr<FeaturePositions>& positions);

    // Adds up the estimates of the jaws whose landmarks are present (their mean when both ran); false only
    // when an estimate failed, which is logged at WARN.
    bool calculateLayerPosition();
    int calculateUpperJawPosition();
    int calculateLowerJawPosition();
    // The network in the read-only data directory; a missing or unreadable file, or a network without 5
    // inputs and at least 1 output, throws VhException "Failed to open file: <path>.". The caller owns
    // the handle.
    struct fann* loadNeuralNetworkFile(const std::string& name);

    // The sum, then the mean, of the estimates in working-image columns.
    int getResult() const { return result; }

private:
    // Loads name, runs it once on in and returns trunc(100 x first output + 0.5).
    int estimate(const std::string& name, const float (&in)[5]);

    vexil::Sptr<FeaturePositions> positions;
    int result = 0;
};

} // namespace vexil::sensor::autofocus
