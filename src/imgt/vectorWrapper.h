#pragma once
// A standard vector that element lists derive from and are destroyed through.
#include <vector>

namespace imgt {

template <typename T>
class VectorWrapper : public std::vector<T> {
public:
    using std::vector<T>::vector;
    VectorWrapper() = default;
    VectorWrapper(const VectorWrapper&) = default;
    VectorWrapper(VectorWrapper&&) noexcept = default;
    VectorWrapper& operator=(const VectorWrapper&) = default;
    VectorWrapper& operator=(VectorWrapper&&) noexcept = default;
    virtual ~VectorWrapper() = default;
};

} // namespace imgt
