#pragma once
// The filter queue of one panoramic or layer image: [auto-level], logarithm, DICE per exposure range
// (Gauss strips over the seams between ranges), S-curve per exposure range (gaps between ranges
// cross-faded by blenders), final scale onto 12 bits.
//
// Each range gets its own tone mapping, computed from its well-exposed part (the range shrunk by a
// margin). Gap blending relies on the source listing its ranges from right to left; ranges that
// overlap or lie the other way make build throw std::invalid_argument.
#include <vector>

#include "imgt/rect.h"
#include "preprc2/preprcSource.h"
#include "preprc2/queueBuilder.h"

namespace vexil::preprc2 {

struct ScurveTask;

class QueuePanBuilder : public QueueBuilder {
public:
    // source must outlive build.
    QueuePanBuilder(PreprcSource& source, Sptr<FilterConfigFactory> factory, LogBase* log);

    // With DICE2 on, the logarithm and the S-curve filters are forced and there is no auto-level.
    // Every filter but the last works towards 65535, the final scale towards 4095; dump tag
    // "HOVLAND".
    Sptr<Queue> build() override;
    // Margin between a range's border and its well-exposed part: 6 mm.
    virtual double getExposureMarginMm() const;

    void addScurveFiltering(ForceKind kind);
    // One S-curve filter per range (ids 0 ..), in range order; empty when the first one is not
    // added or disabled. Without ranges the first filter stays in the queue without a task.
    std::vector<Sptr<ScurveFilter>> addScurvePerXrayRange(ForceKind kind);
    // Program 5000: range 0 gets its own mapping, ranges 1 and 2 one shared mapping applied to their
    // bounding rectangle; the second filter is disabled with a single range.
    void addScurveDualPanTmjT8800(ForceKind kind);
    // Programs 1000..3999 blend the two gaps of three filters, every program the gap of two.
    void addBlendScurveGap(const std::vector<Sptr<ScurveFilter>>& filters);
    // Cross-fades the mappings of first (the left range) and second (the right range) across the gap
    // between their ranges.
    void addBlendScurveGap(ScurveFilter& first, ScurveFilter& second, int blendId);
    std::vector<imgt::Rect> generateWellExposuredRois() const;
    // roi with its edges moved inwards by the margin; a region too narrow keeps its right half, one
    // too low its middle third (and right half).
    imgt::Rect createShrinkedRoi(const imgt::Rect& roi, double pixelMm, double marginMm) const;
    // Bounding rectangle of all, from (0, 0, 0, 0).
    static imgt::Rect unionOf(const std::vector<imgt::Rect>& rois);

    // Alternative arrangements, not used by build.
    void addScurveNormal(ForceKind kind);
    void configureNormalScurveIfEnabled(const Sptr<ScurveFilter>& f);
    void configureTmjMixedScurveIfEnabled(const Sptr<ScurveFilter>& pan, const Sptr<ScurveFilter>& tmj) const;
    void sortRoisToTasks(ScurveTask& pan, ScurveTask& tmj, const std::vector<imgt::Rect>& wellExposed) const;

    // (r.x - half, r.y, 2 half, r.h) and (r.x + r.w - half, r.y, 2 half, r.h).
    static imgt::Rect getRoiOnLeftEdge(const imgt::Rect& r, int half);
    static imgt::Rect getRoiOnRightEdge(const imgt::Rect& r, int half);

protected:
    void addLogFiltering(ForceKind kind);
    void addAutolevelFiltering();
    // A DICE filter per range (DICE2, else the first version), limited to the range; Gauss strips
    // when the last range got one.
    void addDiceFiltering();
    // False for a null or disabled filter; else limits it to range index (restore margin 4 mm unless
    // it has one).
    template <typename F>
    bool configureDiceIfEnabled(const Sptr<F>& f, int index);
    // Strips 4 pixels wide over every inner range border, for programs 1000..4999 with two ranges or
    // more.
    void addGaussFiltering();
    void addFinalScale();
    void addGuidedFiltering();

private:
    PreprcSource& m_source;
};

} // namespace vexil::preprc2
