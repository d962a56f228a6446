/*
 * Turns configurations into filters and appends them to one queue that is made on demand. An add
 * step fetches its configuration from the factory, adjusts it where needed and passes it to the
 * templates in the header, which initialise, enable and queue the filter. The returned pointer is
 * the same object the queue holds, so a subclass can go on configuring the filter after it has
 * been added.
 */
#include "preprc2/queueBuilder.h"

#include "preprc2/autolevFilter.h"
#include "preprc2/blenderFilter.h"
#include "preprc2/cephStfFilter.h"
#include "preprc2/denoiseFilter.h"
#include "preprc2/dice1Config.h"
#include "preprc2/dice1Filter.h"
#include "preprc2/dice1bFilter.h"
#include "preprc2/dice2Config.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/gaussFilter.h"
#include "preprc2/logFilter.h"
#include "preprc2/medianFilter.h"
#include "preprc2/scaleFilter.h"
#include "preprc2/scurveFilter.h"

namespace vexil::preprc2 {

QueueBuilder::QueueBuilder(Sptr<FilterConfigFactory> factory, LogBase* log)
    : m_configFactory(std::move(factory)), m_log(log)
{
}

QueueBuilder::~QueueBuilder() = default;

Queue& QueueBuilder::queue()
{
    if (!m_queue)
        m_queue.reset(new Queue);
    return *m_queue;
}

std::vector<Sptr<Filter>> QueueBuilder::getAllFilters()
{
    return {
        Sptr<Filter>(new MedianFilter(nullptr)), Sptr<Filter>(new AutolevFilter(nullptr)),
        Sptr<Filter>(new GaussFilter(nullptr)),  Sptr<Filter>(new LogFilter(nullptr)),
        Sptr<Filter>(new DiceFilter1(nullptr)),  Sptr<Filter>(new Dice1bFilter(nullptr)),
        Sptr<Filter>(new Dice2Filter(nullptr)),  Sptr<Filter>(new ScurveFilter(nullptr)),
        Sptr<Filter>(new GuidedFilter(nullptr)), Sptr<Filter>(new ScaleFilter(nullptr)),
        Sptr<Filter>(new CephStcFilter(nullptr)),  Sptr<Filter>(new BlenderFilter(nullptr)),
    };
}

// Works on throwaway instances, so a filter class missing from getAllFilters has its endings
// missing here as well.
void QueueBuilder::pushFileNameEndsTo(std::vector<std::string>& out)
{
    for (const Sptr<Filter>& f : getAllFilters())
        f->tempFileNames(out);
}

Sptr<MedianFilter> QueueBuilder::addMedianFilter()
{
    return addFilterIfEnabled2<MedianFilter>(*m_configFactory->getMedianConfig());
}

Sptr<GuidedFilter> QueueBuilder::addGuidedFilter()
{
    return addFilterIfEnabled2<GuidedFilter>(*m_configFactory->getGuidedConfig());
}

Sptr<AutolevFilter> QueueBuilder::addAutolevelFilter()
{
    return addFilterIfEnabled2<AutolevFilter>(*m_configFactory->getAutolevConfig());
}

Sptr<AutolevFilter> QueueBuilder::addAutolevelDiceFilter()
{
    return addFilterIfEnabled2<AutolevFilter>(*m_configFactory->getAutolevDiceConfig());
}

Sptr<LogFilter> QueueBuilder::addLogFilter(unsigned short shift, ForceKind kind)
{
    const Sptr<LogConfig> config = m_configFactory->getLogConfig();
    // The shift has to be in the configuration before the filter is initialised from it in the
    // next step.
    config->setShift(shift);
    return kind == FORCED ? addFilter<LogFilter>(*config) : addFilterIfEnabled2<LogFilter>(*config);
}

Sptr<Dice2Filter> QueueBuilder::addDice2Filter()
{
    return addFilterIfEnabled2<Dice2Filter>(*m_configFactory->getDice2Config());
}

// Reads the same configuration as addDice1aFilter, so one enabled flag governs both; a chain that
// calls both steps gets both filters.
Sptr<Dice1bFilter> QueueBuilder::addDice1bFilter()
{
    return addFilterIfEnabled2<Dice1bFilter>(*m_configFactory->getDice1Config());
}

Sptr<DiceFilter1> QueueBuilder::addDice1aFilter()
{
    return addFilterIfEnabled2<DiceFilter1>(*m_configFactory->getDice1Config());
}

Sptr<ScurveFilter> QueueBuilder::addScurveFilter(ForceKind kind)
{
    const Sptr<ScurveConfig> config = m_configFactory->getScurveConfig();
    return kind == FORCED ? addFilter<ScurveFilter>(*config) : addFilterIfEnabled2<ScurveFilter>(*config);
}

Sptr<ScaleFilter> QueueBuilder::addClipEnds(bool clip)
{
    // The clip choice is written only into an enabled configuration; with a disabled one no filter
    // is added and the flag would have no use.
    const Sptr<ScaleConfig> config = m_configFactory->getScaleConfig();
    if (config->getEnabled())
        config->detectMinMax = clip;
    return addFilterIfEnabled2<ScaleFilter>(*config);
}

Sptr<BlenderFilter> QueueBuilder::addBlenderFilter()
{
    // No configuration exists to enable this filter, so it is done by hand. Source images and
    // target position are left to the caller, who sets them through the returned pointer.
    Sptr<BlenderFilter> f(new BlenderFilter(m_log));
    f->setEnabled(true);
    queue().addOperation(f);
    return f;
}

} // namespace vexil::preprc2
