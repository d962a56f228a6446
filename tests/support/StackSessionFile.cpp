/*
 * Builds a layer-stack study in memory and has the system object save it as a session. The
 * metadata is read into the reco object first, then the exposure values and the generated layers
 * are filled into its frame stack, the stack status is set up for the same layer count, and
 * saveSession supplies the path that is returned. Refused metadata or a failed save throws.
 */
#include "support/StackSessionFile.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "core/errcodes.h"
#include "rwini/iniTyped.h"
#include "sensor/reco/reco.h"
#include "sensor/study.h"
#include "session/recohovland/reprcSys.h"

namespace vexil::test {

std::string writeStackSession(const StackFileOptions& opts)
{
    session::recohovland::ReprcSys sys(opts.sysId);
    sensor::reco::Reco& reco = sys.reco();

    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set("RECO", "dataver", 1);
    doc.set("RECO", "swVer", std::string("5.1"));
    doc.set("RECO", "isMultiLayer", opts.multiLayer);
    doc.set("RECO", "isAngleMode", opts.angleMode);
    doc.set("RECO", "isAlMode", opts.autoLayer);
    doc.set("ORVEX", "dataver", 1);
    doc.set("ORVEX", "swVer", opts.swOrvex);
    doc.set("ORVEX", "chasisType", 1);
    doc.set("HOVLAND", "dataver", 1);
    doc.set("HOVLAND", "serialNo", opts.snHovland);
    if (reco.readMetadata(doc) != VEXIL_OK)
        throw std::runtime_error("metadata refused");

    sensor::StackStudy& stack = reco.frameStack();
    stack.prog.set(opts.prog);
    sensor::SegmentMask x, y;
    x.assign(opts.xMask, 5);
    y.assign(opts.yMask, 3);
    stack.segMaskX.set(x);
    stack.segMaskY.set(y);
    // A negative kV skips the set, so the field stays as the study had it.
    if (opts.kV >= 0)
        stack.kV.set(opts.kV);
    stack.mA.set(opts.mA);
    stack.totalExptimeMs.set(opts.ms);
    stack.grabTime.set(utils::Time(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                            boost::posix_time::time_duration(14, 3, 9))));
    // The auto layer comes after the depth layers and does not move the centre: layers = 5 with
    // autoLayer gives count 6 and c = 2, so indices 0 to 4 get positions -2 to 2 and the auto
    // layer at index 5 gets 0.
    const int count = opts.layers + (opts.autoLayer ? 1 : 0);
    const int c = opts.layers / 2;
    stack.layers.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        sensor::StackStudy::Layer& l = stack.layers[static_cast<std::size_t>(i)];
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(opts.width), static_cast<unsigned long>(opts.height));
        for (int y = 0; y < opts.height; ++y)
            for (int x = 0; x < opts.width; ++x)
                img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = stackPixel(x, y, i);
        img.attrib().pixelUm = 127;
        l.rawImage = img;
        const bool al = opts.autoLayer && i == count - 1;
        // With flagged off, both flags are set to false, yet the layer keeps its position.
        l.isCenterLayer.set(opts.flagged && i == c);
        l.isAutoLayer.set(opts.flagged && al);
        if (opts.angleMode)
            l.angle.set(al ? 0 : i - c);
        else
            l.depth.set(al ? 0 : i - c);
        l.div.set(1.0);
        // The bounds lie two columns in from the edges: width 240 gives 2 and 238.
        stack.setSliceRangesOfLayer(static_cast<std::size_t>(i), {imgt::RangeT<int>(2, opts.width - 2)});
    }
    utils::Writeable<sensor::reco::StackPrcStatus>(reco.stackInfo())->initBasedOn(opts.angleMode, opts.autoLayer, count);
    std::string path;
    if (sys.saveSession(&path) != VEXIL_OK)
        throw std::runtime_error("stack session not saved");
    return path;
}

} // namespace vexil::test
