/*
 * Turns jaw landmarks into a column estimate with small FANN networks. calculateLayerPosition()
 * picks the jaws that can be estimated from the detection type and the landmarks that are set;
 * each jaw method scales its three points to five inputs and passes them to estimate(), which
 * loads a network, runs it and rounds its first output. Failures to load or run travel as
 * exceptions up to calculateLayerPosition(), which logs them and returns false; a jaw method
 * called directly lets them through to its caller.
 */
#include "sensor/autofocus/neuralNet.h"

#include <fann.h>

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/vexiliniClass.h"
#include "platform/sys/sys.h"
#include "sensor/autofocus/AutofocusImage.h"
#include "utils/fileUtils.h"

namespace vexil::sensor::autofocus {

namespace {

constexpr unsigned int kInputs = 5;

// FANN prints its errors on stderr unless told otherwise; the library writes nothing there.
void silenceFann()
{
    static std::once_flag once;
    // The null handle sets the default log for networks created later, so this has to run before a
    // network is loaded; call_once keeps concurrent estimates from setting it twice.
    std::call_once(once, [] { fann_set_error_log(nullptr, nullptr); });
}

struct FannDeleter {
    void operator()(struct fann* ann) const { fann_destroy(ann); }
};

bool typeHas(int type, int jaw)
{
    // A FULL image counts for either jaw, so both estimates can run on it.
    return type == AutofocusImage::FULL || type == jaw;
}

} // namespace

NeuralNet::NeuralNet(const vexil::Sptr<FeaturePositions>& positions) : positions(positions) {}

bool NeuralNet::calculateLayerPosition()
{
    try {
        const FeaturePositions& p = *positions;
        const int type = p.detectionType;
        if (FeaturePositions::isSet(p.maxillaEnd) && FeaturePositions::isSet(p.upperIncisor) &&
            FeaturePositions::isSet(p.upperJawAux) && typeHas(type, AutofocusImage::MAXILLA))
            result += calculateUpperJawPosition();
        // Without the mandible end there is no lower estimate: result keeps the upper one alone,
        // and the halving below is skipped.
        if (!FeaturePositions::isSet(p.mandibleEnd))
            return true;
        if (FeaturePositions::isSet(p.lowerIncisor) && FeaturePositions::isSet(p.mandibleInnerEdge) &&
            typeHas(type, AutofocusImage::MANDIBLE))
            result += calculateLowerJawPosition();
        // Only a FULL image with every point of toVector() set is averaged: estimates of 480 and
        // 500 sum to 980 and give 490.
        bool all = true;
        for (const auto& q : p.toVector())
            all = all && FeaturePositions::isSet(q);
        if (all && type == AutofocusImage::FULL)
            result /= 2;
        return true;
    } catch (const std::exception& e) {
        VLOG(LS_WARN, "Failed to calculate features using neural network: %s", e.what());
        return false;
    }
}

int NeuralNet::calculateLowerJawPosition()
{
    const FeaturePositions& p = *positions;
    const imgt::PointT<int>& i = p.lowerIncisor;
    const imgt::PointT<int>& e = p.mandibleEnd;
    const imgt::PointT<int>& n = p.mandibleInnerEdge;
    // The order and scaling of the inputs must match what the network was trained on: columns are
    // divided by 100 and angles by 10. An incisor at x 300 with the inner edge at x 340 gives 3.0
    // and 0.4 as the first two inputs.
    const float in[kInputs] = {
        static_cast<float>(i.x) / 100.0f,
        static_cast<float>(n.x - i.x) / 100.0f,
        FeaturePositions::calculateAngle(static_cast<float>(i.y - e.y), static_cast<float>(e.x - i.x)) / 10.0f,
        static_cast<float>(e.x - i.x) / 100.0f,
        FeaturePositions::calculateAngle(static_cast<float>(i.y - n.y), static_cast<float>(n.x - i.x)) / 10.0f,
    };
    return estimate("afa.net", in);
}

int NeuralNet::calculateUpperJawPosition()
{
    const FeaturePositions& p = *positions;
    const imgt::PointT<int>& u = p.upperIncisor;
    const imgt::PointT<int>& m = p.maxillaEnd;
    const imgt::PointT<int>& a = p.upperJawAux;
    const float in[kInputs] = {
        static_cast<float>(u.x) / 100.0f,
        static_cast<float>(m.x - u.x) / 100.0f,
        FeaturePositions::calculateAngle(static_cast<float>(m.y - u.y), static_cast<float>(m.x - u.x)) / 10.0f,
        static_cast<float>(a.x - u.x) / 100.0f,
        FeaturePositions::calculateAngle(static_cast<float>(u.y - a.y), static_cast<float>(a.x - u.x)) / 10.0f,
    };
    return estimate("afy.net", in);
}

struct fann* NeuralNet::loadNeuralNetworkFile(const std::string& name)
{
    silenceFann();
    const std::string path = VexilIni::getDirRootReadOnly() + name;
    // FANN takes only a file name: it reads a copy made through the checked descriptor.
    const std::unique_ptr<sys::MemoryFile> copy = vexil::utils::copyRegularFile(path);
    // The copy has to exist only during this call, as FANN builds the whole network in memory
    // before it returns.
    struct fann* ann = copy ? fann_create_from_file(copy->path().c_str()) : nullptr;
    // A network of another shape would read past the inputs given or return nothing to read.
    if (ann && (fann_get_num_input(ann) != kInputs || fann_get_num_output(ann) < 1)) {
        fann_destroy(ann);
        ann = nullptr;
    }
    if (!ann)
        throw VH_EXCEPTION("Failed to open file: %s.", path.c_str());
    return ann;
}

int NeuralNet::estimate(const std::string& name, const float (&in)[kInputs])
{
    const std::unique_ptr<struct fann, FannDeleter> ann(loadNeuralNetworkFile(name));
    fann_type input[kInputs];
    for (unsigned int k = 0; k < kInputs; ++k)
        input[k] = in[k];
    // out points into memory owned by the network, so ann must stay alive until out[0] has been
    // read.
    const fann_type* out = fann_run(ann.get(), input);
    if (!out)
        throw VH_EXCEPTION("Failed to run network: %s.", name.c_str());
    // An output of 3.217 becomes 321.7, then 322.2, and is cut to column 322.
    const double scaled = static_cast<double>(100.0f * static_cast<float>(out[0])) + 0.5;
    // A column far outside any image (or NaN) has no int to become.
    if (!(std::fabs(scaled) < 1e9))
        throw VH_EXCEPTION("Network %s gave no usable output.", name.c_str());
    return static_cast<int>(scaled);
}

} // namespace vexil::sensor::autofocus
