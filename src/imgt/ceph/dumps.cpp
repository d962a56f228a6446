// The stitcher's debug dumps (images, mosaics of the guides, tables) and its
// configuration file. Every file goes to a temporary beside its target and is
// renamed over it when complete; numbers are written in the classic locale set on
// the stream, the process's locale is never touched.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "imgt/ceph/cephStitcher.h"
#include "imgt/cv/opencv/warps.h"
#include "imgt/exception.h"
#include "imgt/filter/filter.h"
#include "imgt/finders.h"
#include "imgt/io/io.h"
#include "imgt/pointUtils.h"
#include "imgt/utils/position.h"
#include "utils/fileUtils.h"

namespace imgt::ceph {

namespace {

bool isDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0, or the errno of the failure. The process umask limits the mode.
int makeDir(const std::string& path)
{
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

// A text stream that writes numbers the same way whatever the process locale is.
struct TextOut {
    std::ostringstream os;
    TextOut() { os.imbue(std::locale::classic()); }
};

bool writeWhole(const std::string& path, const std::string& text)
{
    return vexil::utils::writeWholeFile(path, text) == 0;
}

// The format stays set on the stream afterwards, so each floating value should pass through here
// with its own digits; integers are not affected. Returning the stream lets callers append the
// separator.
std::ostream& fixed(std::ostream& os, double v, int digits)
{
    return os << std::fixed << std::setprecision(digits) << v;
}

// Copies the rectangle of a float image into the mosaic at pos, its range scaled
// onto 0 .. 10000 (lo, hi: that range).
void putScaled(const ImageT2<float>& img, const Rect& rect, float lo, float hi, ImageT2<unsigned short>& mosaic,
               const PointT<int>& pos)
{
    filter::scaleTo<float, unsigned short>(img, mosaic, lo, hi, 0, 10000, 1.0, pos, rect);
}

void putOwnRange(const ImageT2<float>& img, const Rect& rect, ImageT2<unsigned short>& mosaic, const PointT<int>& pos)
{
    // The range is that of this rectangle alone, which spreads its contrast fully but makes grey
    // values incomparable between guides.
    const MinMax<float> mm = findMinMax(img, rect);
    putScaled(img, rect, mm.min, mm.max, mosaic, pos);
}

} // namespace

// Creates the folders of one dump session and turns dumping on. Returns 0, or -1 for the root, -2
// for the dump folder, -3 for its stamped replacement and -4 for the seq folder. dumping, dumpDir,
// dumpName and seqDir are set after the last point of failure, so a failed call leaves them
// unchanged.
int CephStitcher::initDumping(const std::string& root, const std::string& name)
{
    std::string bare = root;
    // Trailing separators go before the checks. A root made of separators alone would end up
    // empty, so it is restored as given. mkdir creates a single level, so the parent of the root
    // must exist.
    while (!bare.empty() && (bare.back() == '/' || bare.back() == '\\'))
        bare.pop_back();
    if (bare.empty())
        bare = root;
    if (!isDir(bare) && makeDir(bare) != 0)
        return -1;

    std::string dump = name;
    if (dump.empty()) {
        dump = getCephDumpName(root + "/" + "dumpname.txt");
        // The name file is outside input: it must not lead the dumps out of their root.
        if (dump.find('/') != std::string::npos || dump.find('\\') != std::string::npos ||
            dump.find("..") != std::string::npos) {
            messages << "WARN: Refused dump name from dumpname.txt: " << dump << ", using \"default\"."
                     << std::endl;
            dump.clear();
        }
    }
    if (dump.empty())
        dump = "default";
    rootDir = root + "/";

    std::string folder = root + "/" + dump;
    const int rc = makeDir(folder);
    // An earlier dump of the same name is kept by adding month, day and time to the new folder's
    // name. The stamp is 13 characters long and resolves seconds, so another collision within the
    // same second ends in -3.
    if (rc == EEXIST) {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "_%2.2d.%2.2d_%2.2d%2.2d%2.2d", t.tm_mon + 1, t.tm_mday, t.tm_hour,
                      t.tm_min, t.tm_sec);
        folder += stamp;
        if (makeDir(folder) != 0)
            return -3;
    } else if (rc != 0) {
        return -2;
    }
    if (makeDir(folder + "/seq") != 0)
        return -4;
    dumpDir = folder + "/";
    // Without the stamp, so the files of repeated runs have the same names and only the folder
    // differs.
    dumpName = dump;
    seqDir = "seq";
    dumping = true;
    return 0;
}

std::string CephStitcher::getCephDumpName(const std::string& path)
{
    vexil::utils::RegularFileStream f(path);
    if (!f)
        return std::string();
    char buf[100] = {};
    f.read(buf, 99);
    const std::string first(buf, static_cast<std::size_t>(f.gcount()));
    return first.substr(0, first.find_first_of("\r\n"));
}

// The returned path says where the image belongs, not that it exists: an empty image yields a path
// without a file. The result is empty when dumping is off, the name is empty or the folder is
// unknown.
template <typename T>
std::string CephStitcher::savedebug(const ImageT2<T>& img, DumpFolder folder, const std::string& name) const
{
    if (!dumping || dumpDir.empty() || name.empty())
        return std::string();
    std::string path;
    switch (folder) {
    case FolderRoot: path = rootDir + dumpName + "_" + name + ".tif"; break;
    case FolderDump: path = dumpDir + dumpName + "_" + name + ".tif"; break;
    case FolderSeq: path = dumpDir + seqDir + "/" + name + "_" + dumpName + ".tif"; break;
    default: return std::string();
    }
    // A dump that cannot be written is only missing; saveImg leaves no fragment.
    if (!img.isEmpty())
        io::saveImg(img, path);
    return path;
}

// The template is defined in this source file, so another pixel type needs its own line here to
// link.
template std::string CephStitcher::savedebug(const ImageT2<float>&, DumpFolder, const std::string&) const;
template std::string CephStitcher::savedebug(const ImageT2<unsigned short>&, DumpFolder, const std::string&) const;

int CephStitcher::dumpImageStrip(const PrcData& data) const
{
    if (!dumping)
        return -1;
    const GuideVector& guides = data.guides;
    if (guides.empty())
        IMGT_RAISE("sampleN <= 0");
    const int n = static_cast<int>(guides.size());
    // Wide enough for a template moved over the whole dX range: a width of 30 with dX from -10 to
    // 10 gives 50. M is the same for the height.
    const int W = std::abs(guides.dX.max - guides.dX.min) + guides.templW;
    const int T = guides.templH;
    const int M = T + std::abs(guides.dY.max - guides.dY.min);
    // Map sizes are taken from the first guide, so the layout below holds as long as all guides
    // share its delta box.
    const Rect box = guides.front().move.deltaBox();
    const int l = box.w();
    const int m = box.h();

    // Edge images of every template and search zone.
    ImageT2<float> quality(static_cast<unsigned long>(n) * W, static_cast<unsigned long>(10 + T + M),
                           InitValue<float>(0.0f, true));
    for (int k = 0; k < n; ++k) {
        const Guide& g = guides[static_cast<std::size_t>(k)];
        const Rect zone = g.move.movingBox(g.templRect);
        quality.fill(static_cast<float>(k), Rect(k * W, 0, W, 10));
        data.prc.upper.copyTo(quality, PointT<int>(k * W, 10), g.templRect);
        data.prc.lower.copyTo(quality, PointT<int>(k * W, 10 + g.templRect.h()), zone);
    }
    savedebug(quality, FolderDump, "qualityVal");

    // Per guide, top to bottom: index, origin, bands, map, its polar image, the
    // classification's pixels, its filter or shape image and the line masks.
    const int C = 20 + 2 * T + 2 * M;
    // Start of the classification part: C ends the two header bands and the orig and src pairs,
    // then follow the map with m rows and its polar image with l + m. For T 40, M 60, l 20 and m
    // 30, C is 220, P 300 and the mosaic, with five more blocks of m, 450 high.
    const int P = C + l + 2 * m;
    ImageT2<unsigned short> mosaic(static_cast<unsigned long>(n) * W, static_cast<unsigned long>(P + 5 * m),
                                   InitValue<unsigned short>(0, true));
    for (int k = 0; k < n; ++k) {
        const std::size_t ks = static_cast<std::size_t>(k);
        const Guide& g = guides[ks];
        const Rect zone = g.move.movingBox(g.templRect);
        const int x0 = k * W;
        mosaic.fill(static_cast<unsigned short>(k), Rect(x0, 0, W, 10));
        mosaic.fill(static_cast<unsigned short>(g.move.x), Rect(x0, 10, W, 10));
        putOwnRange(data.orig.upper, g.templRect, mosaic, PointT<int>(x0, 20));
        putOwnRange(data.orig.lower, zone, mosaic, PointT<int>(x0, 20 + T));
        putOwnRange(data.src.upper, g.templRect, mosaic, PointT<int>(x0, 20 + T + M));
        putOwnRange(data.src.lower, zone, mosaic, PointT<int>(x0, 20 + 2 * T + M));
        if (ks >= data.corrmaps.size() || data.corrmaps[ks].isEmpty())
            continue;
        const ImageT2<float>& map = data.corrmaps[ks];
        // Fixed range 0 to 1, so maps can be compared between guides, unlike the bands above.
        putScaled(map, Rect::null(), 0, 1, mosaic, PointT<int>(x0, C));

        const int r = std::max(map.w(), map.h());
        ImageT2<float> polar(static_cast<unsigned long>(r), static_cast<unsigned long>(map.w() + map.h()),
                             InitValue<float>(0.0f, true));
        const PointT<int> top = utils::maxPos(map, Rect::null());
        cv::transformLinPolar(map, polar, PointT<double>(top.x, top.y), r);
        putScaled(polar, Rect::null(), 0, 1, mosaic, PointT<int>(x0, C + m));

        if (ks >= data.classes.size())
            continue;
        const Classification& c = data.classes[ks];
        ImageT2<float> pix(static_cast<unsigned long>(map.w()), static_cast<unsigned long>(map.h()),
                           InitValue<float>(0.0f, true));
        drawPoints(pix, c.pixels);
        putScaled(pix, Rect::null(), 0, 1, mosaic, PointT<int>(x0, P));
        if (c.kind == Single) {
            ImageT2<float> f;
            const PointT<int> centre(static_cast<int>(std::round(c.x)), static_cast<int>(std::round(c.y)));
            Classification::generateFilter(Classification::getSingleRadius(), centre, Size{map.w(), map.h()}, f);
            putScaled(f, Rect::null(), 0, 1, mosaic, PointT<int>(x0, P + m));
        } else if (!c.shapeImage.isEmpty()) {
            putScaled(c.shapeImage, Rect::null(), 0, 1, mosaic, PointT<int>(x0, P + m));
        }
        for (int j = 0; j < 3; ++j) {
            const ImageT2<unsigned char>& mask = c.lineMasks[static_cast<std::size_t>(j)];
            if (!mask.isEmpty())
                filter::scaleTo<unsigned char, unsigned short>(mask, mosaic, 0, 1, 0, 10000, 1.0,
                                                               PointT<int>(x0, P + (2 + j) * m), Rect::null());
        }
    }
    savedebug(mosaic, FolderDump, "corrmaps");
    savedebug(static_cast<const ImageT2<float>&>(data.bb.effectMap), FolderDump, "bb_effectmap");
    return 0;
}

// Writes tab separated text under an .xls name, one row per guide, followed by the table of
// data.bb. Returns -1 when dumping is off or either file cannot be written; a failure of the first
// leaves the second unwritten.
int CephStitcher::dumpText(const PrcData& data) const
{
    if (!dumping)
        return -1;
    TextOut t;
    std::ostream& os = t.os;
    os << " [i]\t Q-val\t dX_valid\t dY_valid\t dX_single\t dY_single\t dX_spot\t dY_spot\t dX_shape\t "
          "dY_shape\t w-factor\t corr\t xMax_single\t yMax_single\t xMax_spot\t yMax_spot\t xMax_shape\t "
          "yMax_shape\t\n";
    const std::size_t n = std::min({data.deltas.size(), data.guides.size(), data.classes.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const Guide& g = data.guides[i];
        const Classification& c = data.classes[i];
        const DeltaPos& d = data.deltas[i];
        os << i << '\t';
        fixed(os, g.quality, 4) << '\t';
        // Empty cells keep the columns aligned. A position thinned by removeRepeat is empty here
        // but still shows its shift in the column pair of its kind.
        if (d.valid)
            os << d.dX << '\t' << d.dY << '\t';
        else
            os << "\t\t";
        // Shift and map position go to the column pair of their kind: single, spot, shape.
        int slot = -2; // Undefined: nothing more
        switch (d.kind) {
        case Single: slot = 0; break;
        case Spot: slot = 1; break;
        case Shape: slot = 2; break;
        case Rejected: slot = -1; break;
        default: break;
        }
        if (slot > -2) {
            // Six cells form three pairs: slot 1 fills cells 2 and 3 with dX and dY. The slot -1
            // of a Rejected position matches no pair, so the cells stay empty while wFactor and
            // the correlation are still written.
            for (int k = 0; k < 6; ++k) {
                if (k / 2 == slot)
                    os << (k % 2 ? d.dY : d.dX);
                os << '\t';
            }
            fixed(os, g.wFactor, 1) << '\t';
            fixed(os, c.value, 4) << '\t';
            for (int k = 0; k < 6; ++k) {
                // For a shape no map position is written, so its last two cells stay empty.
                if (k / 2 == slot && slot < 2)
                    fixed(os, k % 2 ? c.y : c.x, 2);
                os << '\t';
            }
        }
        os << '\n';
    }
    if (!writeWhole(dumpDir + dumpName + "_deltavector.xls", t.os.str()))
        return -1;
    return data.bb.dumpToFile(dumpDir + dumpName + "_bb-ratios.xls");
}

int CephStitcher::CephBB::dumpToFile(const std::string& path) const
{
    TextOut t;
    std::ostream& os = t.os;
    os << "idx\tRatio\tChange\tLen\tLen-rel\tValidRatio\n";
    // Held as double so the relative length is a real quotient: 30 rows of 120 give 0.250.
    const double h = effectMap.h();
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const BbCol& c = cols[i];
        os << i << '\t';
        fixed(os, c.ratio, 3) << '\t';
        fixed(os, c.change, 3) << '\t' << c.len << '\t';
        fixed(os, c.len / h, 3) << '\t';
        if (c.len < 1)
            os << "0\n";
        else
            fixed(os, c.ratio, 3) << '\n';
    }
    return writeWhole(path, t.os.str()) ? 0 : -1;
}

// The order written here is the order confLoad reads, so both must change together. Both
// rectangles are written each time, and confLoad may leave them unread.
void CephStitcher::confSave(const std::string& file, const StitchConf& conf, const Rect& a, const Rect& b) const
{
    if (!dumping)
        return;
    TextOut t;
    std::ostream& os = t.os;
    auto rect = [&os](const Rect& r) { os << r.x() << ' ' << r.y() << ' ' << r.w() << ' ' << r.h() << '\n'; };
    os << conf.overlapMargin << '\n';
    rect(conf.cropRect);
    os << conf.columnOffset << ' ' << conf.overlapRows << '\n';
    os << conf.splitRow << '\n';
    os << (conf.showAll ? 1 : 0) << '\n';
    rect(a);
    rect(b);
    writeWhole(dumpDir + dumpName + "_" + file, t.os.str());
}

// Returns 0, -1 when the file cannot be opened and -2 when its content is incomplete or malformed.
// a and b may be null.
int CephStitcher::confLoad(const std::string& path, StitchConf& conf, Rect* a, Rect* b)
{
    vexil::utils::RegularFileStream f(path);
    if (!f)
        return -1;
    f.imbue(std::locale::classic());
    // Parsed into copies: a truncated or malformed file changes nothing.
    try {
        StitchConf c = conf;
        int v[4];
        auto readRect = [&f, &v]() {
            f >> v[0] >> v[1] >> v[2] >> v[3];
            // After a failed read v holds no usable numbers, so a default rectangle is returned
            // and the check of f below turns the failure into -2.
            return f ? Rect(v[0], v[1], v[2], v[3]) : Rect();
        };
        int showAll = 0;
        f >> c.overlapMargin;
        const Rect crop = readRect();
        f >> c.columnOffset >> c.overlapRows >> c.splitRow >> showAll;
        Rect ra;
        Rect rb;
        // a stands before b in the file, so it has to be read even when only b is wanted.
        if (a || b)
            ra = readRect();
        if (b)
            rb = readRect();
        // A stream that has failed ignores later reads, so this one test covers all the values
        // above.
        if (!f)
            return -2;
        c.cropRect = crop;
        c.showAll = showAll != 0;
        conf = c;
        if (a)
            *a = ra;
        if (b)
            *b = rb;
        return 0;
    } catch (const std::invalid_argument&) {
        // A negative width or height.
        return -2;
    }
}

// Tabulates the values met from p in eight directions, with p itself in the first column and 19
// steps after it. A diagonal step moves one pixel on both axes, so columns are step counts and not
// distances.
void CephStitcher::printSlopes(const ImageT2<float>& img, const PointT<int>& p, int n) const
{
    TextOut t;
    std::ostream& os = t.os;
    for (int i = 0; i < 20; ++i)
        os << i << '\t';
    os << '\n';
    static const int dirs[8][2] = {{-1, 1}, {-1, 0}, {-1, -1}, {0, 1}, {0, -1}, {1, 1}, {1, 0}, {1, -1}};
    const Rect box = img.box();
    for (const auto& d : dirs) {
        for (int i = 0; i < 20; ++i) {
            const int x = p.x + i * d[0];
            const int y = p.y + i * d[1];
            // Tested while x and y are still signed: from p.x 2 the direction {-1, 0} reaches x -1
            // at i 3, which the cast to unsigned would turn into a huge index. Cells outside the
            // image stay empty.
            if (box.contains(x, y))
                fixed(os, img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)), 4) << '\t';
            else
                os << '\t';
        }
        os << '\n';
    }
    writeWhole(dumpDir + "slopes" + std::to_string(n) + ".xls", t.os.str());
}

} // namespace imgt::ceph
