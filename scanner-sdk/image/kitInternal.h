#pragma once
// Helpers shared by the kit filters' sources (not part of the SDK's interface).
#include "scanner-sdk/image/scanImage.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kit {

// Work arrays of a filter call, left uninitialised.
template <class T> std::unique_ptr<T[]> NewArray(size_t n)
{
    return std::unique_ptr<T[]>(new T[n ? n : 1]);
}

// Work arrays the image run reuses from scan to scan, one per slot and thread, so that a scan
// touches no fresh memory. Contents are undefined; a request for more than a slot holds
// replaces its array. Callers take slots their callees do not use:
//   0: AdvStripeRemoverH's ints, AdvStripeRemoverV's transpose, RobustHremover's gradients
//   1: the row removers' ints, the adaptive removers' image, NoiseTest's column blur,
//      RobustHremover's edge map
//   2: the adaptive removers' differences, NoiseTest's row blur, RobustComplexMap's gradients,
//      RobustHremover's ints
//   3: the adaptive removers' corrections, RobustHremover's median
//   4: column blurs' transpose, the class averages' classes, median7x7's result or 16-bit copy,
//      RobustHremover's row mean
//   5: column blurs' blurred transpose
//   6: the facet regrouping's copy
void* ScratchBytes(int slot, size_t bytes);
template <class T> T* Scratch(int slot, size_t n)
{
    return static_cast<T*>(ScratchBytes(slot, n * sizeof(T)));
}

inline size_t Count(int width, int height)
{
    return width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
}

// The brightness tolerance of the adaptive filters: strength times the noise level expected
// at value v on the scanner's scale.
inline float Tolerance(float v, float k)
{
    return k * (0.0012f * v + 0.000001f * v * v + 122.605f);
}

// gGeoImage as truncated ints and back: the row removers work on integers.
void GeoToInts(int32_t* out);
void IntsToGeo(const int32_t* in);

} // namespace kit
