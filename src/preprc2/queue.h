#pragma once
// An ordered list of filters applied one after the other to the same masked image.
//
// Target maxima: the last filter gets resultMaxValue, every earlier one intermediateMaxValue,
// whatever the order of the calls that set them and add filters. The queue shares its filters
// with whoever else holds their pointers (builders keep some to configure them later).
#include <functional>
#include <string>
#include <vector>

#include "preprc2/filter.h"
#include "utils/guarded.h"

namespace vexil::preprc2 {

class Queue {
public:
    Queue();
    Queue(const Queue&) = default;
    Queue& operator=(const Queue&) = default;
    virtual ~Queue();

    // Appends f and re-applies the target-maximum rule.
    virtual void addOperation(Sptr<Filter> f);
    virtual void setIntermediateMaxValue(unsigned short v);
    virtual unsigned short getIntermediateMaxValue() const;
    virtual void setResultMaxValue(unsigned short v);
    virtual unsigned short getResultMaxValue() const;
    // Runs every filter in order. A failing or disabled filter leaves the image as it was and the next
    // one runs; statuses other than done and disabled are logged at WARN. Exceptions pass through.
    virtual void process(MaskedImage<unsigned short>& img) const;
    // As process, asking stop() before every filter: false when it stopped early (the image then holds
    // the result of the filters run so far).
    bool process(MaskedImage<unsigned short>& img, const std::function<bool()>& stop) const;
    // "Filter[i]: <text>\n" per filter.
    virtual std::string toStr() const;

    int size() const;
    // Throw std::out_of_range outside 0..size()-1.
    Sptr<Filter>& operator[](int i);
    const Sptr<Filter>& operator[](int i) const;

    // Forwarded to the filters already in the queue; filters added later keep their own values.
    void setFrameIdx(int idx);
    void setDumpTag(const std::string& tag);
    void setTempFileTimeStamp(const std::string& stamp);

private:
    std::vector<Sptr<Filter>> m_filters;
    unsigned short m_intermediateMaxValue;
    unsigned short m_resultMaxValue;
};

std::ostream& operator<<(std::ostream& os, const Queue& q);

} // namespace vexil::preprc2
