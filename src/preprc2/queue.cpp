/*
 * Keeps filters in the order they were added and runs them in place on one image, so each filter
 * works on what the previous ones left. The setters and the add step write the maxima straight
 * into the filters, so the rule for the last and the earlier filters already holds when processing
 * starts.
 */
#include "preprc2/queue.h"

#include <ostream>
#include <sstream>

#include "core/logBase.h"

namespace vexil::preprc2 {

Queue::Queue() : m_intermediateMaxValue(0xFFFF), m_resultMaxValue(0xFFFF) {}

Queue::~Queue() = default;

// f must not be null, since its target maximum is set at once. Setting the unchanged result
// maximum again also moves the former last filter to the intermediate one.
void Queue::addOperation(Sptr<Filter> f)
{
    m_filters.push_back(std::move(f));
    setResultMaxValue(m_resultMaxValue);
}

void Queue::setIntermediateMaxValue(unsigned short v)
{
    m_intermediateMaxValue = v;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty queue. The last
    // filter is left out, as it holds the result maximum.
    for (std::size_t i = 0; i + 1 < m_filters.size(); ++i)
        m_filters[i]->setTgtMax(v);
}

unsigned short Queue::getIntermediateMaxValue() const
{
    return m_intermediateMaxValue;
}

void Queue::setResultMaxValue(unsigned short v)
{
    m_resultMaxValue = v;
    const std::size_t n = m_filters.size();
    if (n == 0)
        return;
    m_filters[n - 1]->setTgtMax(v);
    // Only the former last filter can still hold a result maximum.
    if (n >= 2)
        m_filters[n - 2]->setTgtMax(m_intermediateMaxValue);
}

unsigned short Queue::getResultMaxValue() const
{
    return m_resultMaxValue;
}

void Queue::process(MaskedImage<unsigned short>& img) const
{
    process(img, [] { return false; });
}

bool Queue::process(MaskedImage<unsigned short>& img, const std::function<bool()>& stop) const
{
    for (const Sptr<Filter>& f : m_filters) {
        // Not asked again after the last filter, so a stop requested while that one runs still
        // returns true.
        if (stop())
            return false;
        const ErrC rc = f->process(img);
        if (rc != ERRC_DONE && rc != ERRC_DISABLED)
            LogGlobal::get()->print(LS_WARN, __func__, __FILE__, __LINE__, LC_PREPRC,
                                    "Filter %s did not complete, status: %d.", f->name().c_str(),
                                    static_cast<int>(rc));
    }
    return true;
}

std::string Queue::toStr() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

int Queue::size() const
{
    return static_cast<int>(m_filters.size());
}

Sptr<Filter>& Queue::operator[](int i)
{
    // A negative i becomes a huge index in the cast, so at() throws for it too.
    return m_filters.at(static_cast<std::size_t>(i));
}

const Sptr<Filter>& Queue::operator[](int i) const
{
    return m_filters.at(static_cast<std::size_t>(i));
}

void Queue::setFrameIdx(int idx)
{
    for (const Sptr<Filter>& f : m_filters)
        f->setFrameIdx(idx);
}

void Queue::setDumpTag(const std::string& tag)
{
    for (const Sptr<Filter>& f : m_filters)
        f->setDumpTag(tag.c_str());
}

void Queue::setTempFileTimeStamp(const std::string& stamp)
{
    for (const Sptr<Filter>& f : m_filters)
        f->setTempFileTimeStamp(stamp.c_str());
}

std::ostream& operator<<(std::ostream& os, const Queue& q)
{
    for (int i = 0; i < q.size(); ++i)
        os << "Filter[" << i << "]: " << *q[i] << "\n";
    return os;
}

} // namespace vexil::preprc2
