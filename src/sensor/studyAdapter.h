#pragma once
// Answers the host's numeric and text parameter queries from a study header. Queries never throw:
// unknown ids and unset values answer 36 (VEXIL_VALUE_NOT_AVAILABLE) with 0.
#include <cwchar>

namespace vexil::sensor {

class BasicStudy;

class StudyAdapter {
public:
    explicit StudyAdapter(const BasicStudy* study) : study(study) {}
    virtual ~StudyAdapter();

    virtual short getDouble(int id, double& out) const;
    // 1, 36 for an unknown id or an empty text, 35 when the text was cut or the buffer cannot take any.
    virtual short getString(int id, wchar_t* buffer, int capacity) const;

protected:
    const BasicStudy* study;
};

} // namespace vexil::sensor
