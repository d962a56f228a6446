/*
 * Walks the mask in raster order and replaces each masked pixel by a weighted mean of the image
 * values found around it. One Sources object is reused for the whole walk: operator() moves it to
 * the pixel, clears it, adds the hits and asks for the mean. Positions without a hit keep their
 * value and are returned.
 */
#include "imgt/filter/extrapolator.h"

#include <cmath>
#include <stdexcept>

#include "imgt/formatter.h"

namespace imgt::filter {

template <typename T, typename M>
void Extrapolator<T, M>::Sources::addSourcePos(const PointT<int>& pos)
{
    IMGT_CHECK_AS(pos.x >= 0 && pos.y >= 0 && pos.x < img.w() && pos.y < img.h(), "img.contains(pos)",
                  std::out_of_range, "point not contained");
    positions.push_back(pos);
}

template <typename T, typename M>
double Extrapolator<T, M>::Sources::calcWeightedAvg() const
{
    IMGT_CHECK_AS(!positions.empty(), "!isEmpty()", std::length_error, "No sources");
    auto dist = [this](const PointT<int>& p) {
        const double dx = p.x - x;
        const double dy = p.y - y;
        return std::sqrt(dx * dx + dy * dy);
    };
    // Weights are taken relative to the first source, as only their ratios count: values 100 and
    // 40 at distances 2 and 4 get weights 1 and 0.5, giving 120 / 1.5 = 80.
    const double d0 = dist(positions.front());
    double sum = 0;
    double weights = 0;
    for (const PointT<int>& p : positions) {
        const double wgt = &p == &positions.front() ? 1.0 : d0 / dist(p);
        sum += wgt * static_cast<double>(
                         img.at(static_cast<unsigned long>(p.x), static_cast<unsigned long>(p.y)));
        weights += wgt;
    }
    return sum / weights;
}

template <typename T, typename M>
std::vector<PointT<int>> Extrapolator<T, M>::operator()(ImageWithMask<T, M>& iwm) const
{
    std::vector<PointT<int>> unfilled;
    ImageT2<T>& img = iwm.image;
    const ImageT2<M>& mask = iwm.mask;
    const int w = mask.w();
    const int h = mask.h();
    // An empty mask returns before the size check, so it is accepted with an image of any size.
    if (w == 0 || h == 0)
        return unfilled;
    IMGT_CHECK_AS(img.w() == w && img.h() == h, "img.dims() == mask.dims()", std::invalid_argument,
                  "Image: " << Size{img.w(), img.h()} << " and mask: " << Size{w, h} << " differ");
    const auto directions = ImageWithMask<T, M>::getDirections();
    Sources src(img, 0, 0);
    for (int y = 0; y < h; ++y) {
        const M* m = &mask.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < w; ++x) {
            if (m[x] != iwm.maskValue)
                continue;
            src.x = x;
            src.y = y;
            src.clear();
            for (auto d : directions) {
                const PointT<int> p = iwm.getNextUnmaskedInDirectionFaster(PointT<int>(x, y), d);
                if (p.x >= 0)
                    src.addSourcePos(p);
            }
            // calcWeightedAvg throws without sources, so such pixels must be skipped here.
            if (src.isEmpty()) {
                unfilled.emplace_back(x, y);
                continue;
            }
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                detail::saturateCast<T>(src.calcWeightedAvg());
        }
    }
    return unfilled;
}

template class Extrapolator<unsigned short, unsigned char>;

} // namespace imgt::filter
