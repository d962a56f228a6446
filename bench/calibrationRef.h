#pragma once
// The line-sensor compensation as cv::Mat float expressions, the reference of the calibration
// benchmarks: per row y, max((raw - (k[y] * t[x] + base[y])) * gain[y], 0) rounded to 16 bits
// (cv::scaleAdd, then convertTo). The float planes f and row are the caller's, kept between runs.
#include <opencv2/core.hpp>

namespace bench {

// raw: 16-bit rows; t: 1 x W integration times; k, base, gain: H x 1.
inline void cvExprCalibrate(const cv::Mat& raw, const cv::Mat& t, const cv::Mat& k, const cv::Mat& base,
                            const cv::Mat& gain, cv::Mat& f, cv::Mat& row, cv::Mat& out)
{
    raw.convertTo(f, CV_32F);
    out.create(f.size(), CV_16U);
    for (int y = 0; y < f.rows; ++y) {
        const float g = gain.at<float>(y);
        cv::scaleAdd(t, -k.at<float>(y), f.row(y), row);
        row.convertTo(out.row(y), CV_16U, g, -base.at<float>(y) * g);
    }
}

} // namespace bench
