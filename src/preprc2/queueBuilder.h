#pragma once
// Builders of filter queues: one "add" step per filter kind asks the configuration factory for a
// fresh configuration, makes and initialises the filter and appends it when the configuration
// enables it (or always, when the step is forced). Subclasses decide the chain.
//
// Also the catalogue of every filter class and every dump-file ending the filters can write.
#include <string>
#include <vector>

#include "preprc2/filterConfig.h"
#include "preprc2/queue.h"
#include "utils/guarded.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc2 {

class AutolevFilter;
class BlenderFilter;
class Dice1bFilter;
class Dice2Filter;
class DiceFilter1;
class GuidedFilter;
class LogFilter;
class MedianFilter;
class ScaleFilter;
class ScurveFilter;

class QueueBuilder {
public:
    enum ForceKind : int {
        IF_ENABLED = 0, // added only when the configuration enables it
        FORCED = 1,     // added and enabled whatever the configuration says
    };

    // log is not owned; every filter made here gets it.
    QueueBuilder(Sptr<FilterConfigFactory> factory, LogBase* log);
    QueueBuilder(const QueueBuilder&) = delete;
    QueueBuilder& operator=(const QueueBuilder&) = delete;
    virtual ~QueueBuilder();

    // The queue, shared with the builder. A second call appends a second chain to the same queue.
    virtual Sptr<Queue> build() = 0;

    // One default-constructed instance of every filter class, without a logger, in a fixed order.
    static std::vector<Sptr<Filter>> getAllFilters();
    // Every dump-file ending the filters can produce, in the order of getAllFilters.
    static void pushFileNameEndsTo(std::vector<std::string>& out);

protected:
    // Makes F with the builder's logger, initialises and enables it and appends it.
    template <typename F, typename C>
    Sptr<F> addFilter(const C& config)
    {
        Sptr<F> f(new F(m_log));
        f->initWith(config);
        f->setEnabled(true);
        queue().addOperation(f);
        return f;
    }

    template <typename F, typename C>
    Sptr<F> addFilterIfEnabled2(const C& config)
    {
        return config.getEnabled() ? addFilter<F>(config) : Sptr<F>();
    }

    // Each returns the added filter or a null pointer.
    Sptr<MedianFilter> addMedianFilter();
    Sptr<GuidedFilter> addGuidedFilter();
    Sptr<AutolevFilter> addAutolevelFilter();
    Sptr<AutolevFilter> addAutolevelDiceFilter();
    Sptr<LogFilter> addLogFilter(unsigned short shift, ForceKind kind);
    Sptr<Dice2Filter> addDice2Filter();
    Sptr<Dice1bFilter> addDice1bFilter();
    Sptr<DiceFilter1> addDice1aFilter();
    Sptr<ScurveFilter> addScurveFilter(ForceKind kind);
    // clip switches the measured source range on when the configuration is enabled.
    Sptr<ScaleFilter> addClipEnds(bool clip);
    // Always added, enabled, without configuration.
    Sptr<BlenderFilter> addBlenderFilter();

    // The queue being built, made on first use.
    Queue& queue();

    Sptr<Queue> m_queue;
    Sptr<FilterConfigFactory> m_configFactory;
    LogBase* m_log;
};

} // namespace vexil::preprc2
