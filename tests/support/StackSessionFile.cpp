#include "support/StackSessionFile.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "core/errcodes.h"
#include "rwini/iniTyped.h"
#include "sensor/reco/reco.h"
#include "sensor/study.h"
#include "session/recohovland/reprcSys.h"

namespace vexil::test {

std::string writeStackSession(const StackSpec& spec)
{
    session::recohovland::ReprcSys sys(spec.sysId);
    sensor::reco::Reco& reco = sys.reco();

    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set("RECO", "dataver", 1);
    doc.set("RECO", "swVer", std::string("5.1"));
    doc.set("RECO", "isMultiLayer", spec.multiLayer);
    doc.set("RECO", "isAngleMode", spec.angleMode);
    doc.set("RECO", "isAlMode", spec.autoLayer);
    doc.set("ORVEX", "dataver", 1);
    doc.set("ORVEX", "swVer", spec.swOrvex);
    doc.set("ORVEX", "chasisType", 1);
    doc.set("HOVLAND", "dataver", 1);
    doc.set("HOVLAND", "serialNo", spec.snHovland);
    if (reco.readMetadata(doc) != VEXIL_OK)
        throw std::runtime_error("metadata refused");

    sensor::StackStudy& stack = reco.frameStack();
    stack.prog.set(spec.prog);
    sensor::SegmentMask x, y;
    x.assign(spec.xMask, 5);
    y.assign(spec.yMask, 3);
    stack.segMaskX.set(x);
    stack.segMaskY.set(y);
    if (spec.kV >= 0)
        stack.kV.set(spec.kV);
    stack.mA.set(spec.mA);
    stack.totalExptimeMs.set(spec.ms);
    stack.grabTime.set(utils::Time(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                            boost::posix_time::time_duration(14, 3, 9))));
    const int count = spec.layers + (spec.autoLayer ? 1 : 0);
    const int c = spec.layers / 2;
    stack.layers.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        sensor::StackStudy::Layer& l = stack.layers[static_cast<std::size_t>(i)];
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(spec.width), static_cast<unsigned long>(spec.height));
        for (int y = 0; y < spec.height; ++y)
            for (int x = 0; x < spec.width; ++x)
                img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = stackPixel(x, y, i);
        img.attrib().pixelUm = 127;
        l.rawImage = img;
        const bool al = spec.autoLayer && i == count - 1;
        l.isCenterLayer.set(spec.flagged && i == c);
        l.isAutoLayer.set(spec.flagged && al);
        if (spec.angleMode)
            l.angle.set(al ? 0 : i - c);
        else
            l.depth.set(al ? 0 : i - c);
        l.div.set(1.0);
        stack.setSliceRangesOfLayer(static_cast<std::size_t>(i), {imgt::RangeT<int>(2, spec.width - 2)});
    }
    utils::Writeable<sensor::reco::StackPrcStatus>(reco.stackInfo())->initBasedOn(spec.angleMode, spec.autoLayer, count);
    if (sys.saveSession() != VEXIL_OK)
        throw std::runtime_error("stack session not saved");
    return sys.sessionFilePath();
}

} // namespace vexil::test
