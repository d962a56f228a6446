#pragma once
// Raw gray calibration exposures of the line sensor, for the calibrator's tests and benchmarks.
//
// N CCD blocks (2 pan, 4 ceph) of ccdH = 1536 / bin + 6 + post rows. Each CCD's bookkeeping rows count
// from its pair boundary: 0 separator (zero in every column), 1 delta/sum, 2 device extension, 3 status
// word, 4 integration time (Tdi), 5 column number, then the post rows (the CCD's electric offset) and
// the active rows. Active pixels are 1 + electric offset + dark offset + darkK * Tdi + signal.
//
//   CalImageBuilder b(true, 3, 8, 1500);
//   b.calseq(1300, 50, 50, 50, 50);  // phases 3, 2 (slow), 1, 0 (normal) from column 1300 on
//   b.build();                        // b.image(), b.calImage()
//
// Signal: by default a gray level with a mild row profile in every column outside calibration
// sequences (pan) or inside x-ray columns (ceph); tests replace it with signal.
#include <functional>
#include <vector>

#include "core/Vexil.h"
#include "imgt/imageT2.h"

namespace vexil::test {

class CalImageBuilder {
public:
    CalImageBuilder(bool pan, int bin, int post, int width);

    int ccdN() const { return m_n; }
    int ccdH() const { return m_ccdH; }
    int width() const { return m_w; }
    int height() const { return m_n * m_ccdH; }
    int bin() const { return m_bin; }
    // Raw row of CCD ccd's word at offset j from its pair boundary.
    int rowOf(int ccd, int j) const;
    // CCD of a raw row, and whether the row is an active (image) row.
    int ccdOfRow(int row) const { return m_n - 1 - row / m_ccdH; }
    bool isActive(int row) const;

    // Columns x0 .. in time order: lead phase 3, slow window (phase 2), phase 1, normal window (phase 0),
    // all with the sequence bit.
    CalImageBuilder& calseq(int x0, int lead, int slow, int mid, int norm);
    // Sequence bit only, no phases.
    CalImageBuilder& calseqBits(int x0, int x1);
    CalImageBuilder& xray(int x0, int x1);
    // Extra status bits (e.g. the AD shift) of every CCD in columns x0 .. x1.
    CalImageBuilder& status(int x0, int x1, unsigned short bits);

    std::vector<double> elOffsets{250, 260, 255, 265};
    double darkK = 0.25;
    std::function<double(int y)> darkOffset = [](int y) { return 100.0 + y % 7; };
    double tdiNormal = 200;
    double tdiSlow = 800;
    // Tdi of image columns (outside calibration sequences); default tdiNormal.
    std::function<double(int x)> tdi;
    // Signal of an exposed pixel; default 2000 with a row profile of about +-10 %.
    std::function<double(int x, int y)> signal;

    // Renders every pixel.
    CalImageBuilder& build();
    imgt::ImageT2<unsigned short>& image() { return m_img; }
    unsigned short* pixels() { return m_img.origin(); }
    CalibrationImage calImage() const { return CalibrationImage{m_w, height(), m_bin}; }
    // Whether a column counts as exposed for the default signal.
    bool exposed(int x) const;

private:
    bool m_pan;
    int m_bin;
    int m_post;
    int m_w;
    int m_n;
    int m_ccdH;
    std::vector<unsigned short> m_status; // per column, without identity
    std::vector<char> m_slow;             // per column: slow window
    imgt::ImageT2<unsigned short> m_img;
};

// Pan gray exposure at binning 3, 1500 columns: calibration sequences at columns 500 and 1300,
// integration times peaking at column 1000, and raw row 300 darker right of column 900.
CalImageBuilder panExposure();
// Ceph gray exposure at binning 3, 2200 columns, x-rays in columns 100 .. 2000; with a phantom, two
// bands of four straight edges (two slanted, two vertical) that give the offset x 150, y 50.
CalImageBuilder cephExposure(bool phantom);

} // namespace vexil::test
