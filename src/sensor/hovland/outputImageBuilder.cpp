/*
 * Puts together the 12-bit or 8-bit output image of one layer. Both build methods get a study
 * layer from createStudyLayer, which chooses its class by program number and slice and gives it a
 * slice orderer and a marker selector, and then wrap it with marker guides of the matching depth.
 * The builder keeps no state of its own between calls.
 */
#include "sensor/hovland/outputImageBuilder.h"

#include "preprc2/imageWithMarkerGuides.h"
#include "sensor/hovland/markerSelectorHovs.h"
#include "sensor/hovland/tmjSliceOrderer.h"
#include "sensor/studyLayerSlice.h"

namespace vexil::sensor::hovland {

Sptr<StudyLayer> OutputImageBuilder::createStudyLayer(const StackStudy& study, std::size_t layerIdx,
                                                      int slice) const
{
    Sptr<StudyLayer> layer;
    const int prog = study.prog.value;
    if (prog >= 5000 && prog <= 5999) {
        // A negative slice asks for all slices together. Outside programs 5000 to 5999 the slice
        // argument is ignored.
        if (slice < 0)
            layer = Sptr<StudyLayer>(new StudySliceAll(study, layerIdx));
        else
            layer = Sptr<StudyLayer>(new StudySliceSingle(study, layerIdx, static_cast<std::size_t>(slice)));
    } else {
        layer = Sptr<StudyLayer>(new StudyLayer(study, layerIdx));
    }
    setSliceOrdererTo(*layer, study);
    // The selector starts with program 0 and a default mask, for which getMarker throws, so both
    // must be set on it before a marker is asked for.
    layer->setMarkerSelector(Sptr<MarkerSelector>(new MarkerSelectorHovs()));
    return layer;
}

void OutputImageBuilder::setSliceOrdererTo(StudyLayer& layer, const StackStudy& study) const
{
    const int prog = study.prog.value;
    Sptr<SliceOrderer> orderer;
    if (prog >= 5000 && prog <= 5099) {
        orderer = Sptr<SliceOrderer>(new Tmj5000orderer());
    } else if (prog >= 5100 && prog <= 5399) {
        const std::string mask = study.segMaskX.value.toStr();
        // These masks leave just one outer segment exposed. Any other mask, "01110" for example,
        // takes the orderer for both sides.
        if (mask == "01111" || mask == "11110")
            orderer = Sptr<SliceOrderer>(new Tmj5100to5300oneSideOrderer());
        else
            orderer = Sptr<SliceOrderer>(new Tmj5100to5300bothOrderer());
    } else {
        // Programs 5400 to 5999 also end here, although createStudyLayer gives them slice layers.
        orderer = Sptr<SliceOrderer>(new LinearOrderer());
    }
    layer.setSliceOrderer(orderer);
}

Sptr<preprc2::OutputImage> OutputImageBuilder::build12bit(const StackStudy& study, std::size_t layerIdx,
                                                          int slice) const
{
    Sptr<preprc2::StudyImage> layer = createStudyLayer(study, layerIdx, slice);
    Sptr<preprc2::ImageWithMarkerGuides12> guides(new preprc2::ImageWithMarkerGuides12());
    return Sptr<preprc2::OutputImage>(new preprc2::OutputImage12bit(layer, guides));
}

Sptr<preprc2::OutputImage> OutputImageBuilder::build8bit(const StackStudy& study, std::size_t layerIdx,
                                                         int slice) const
{
    Sptr<preprc2::StudyImage> layer = createStudyLayer(study, layerIdx, slice);
    Sptr<preprc2::ImageWithMarkerGuides8> guides(new preprc2::ImageWithMarkerGuides8());
    return Sptr<preprc2::OutputImage>(new preprc2::OutputImage8bit(layer, guides));
}

} // namespace vexil::sensor::hovland
