#include "support/FannNets.h"

#include <fann.h>

namespace vexil::test {

bool writeFannNet(const std::string& path, const LinearNet& net)
{
    struct fann* ann = fann_create_standard(2, net.inputs, net.outputs);
    if (!ann)
        return false;
    fann_set_activation_function_output(ann, FANN_LINEAR);
    // The default steepness 0.5 would halve the sum.
    fann_set_activation_steepness_output(ann, 1.0f);
    // Neurons: the inputs, the input layer's bias, then the outputs.
    const unsigned int biasNeuron = net.inputs;
    for (unsigned int o = 0; o < net.outputs; ++o) {
        const unsigned int out = net.inputs + 1 + o;
        for (unsigned int i = 0; i < net.inputs; ++i)
            fann_set_weight(ann, i, out, i < net.weights.size() ? net.weights[i] : 0.0f);
        fann_set_weight(ann, biasNeuron, out, net.bias);
    }
    const bool ok = fann_save(ann, path.c_str()) == 0;
    fann_destroy(ann);
    return ok;
}

} // namespace vexil::test
