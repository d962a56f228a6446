/*
 * Follows a study image through the output steps: initialize copies and converts it, invert flips
 * the values, burnMarkers draws the letters and saveTo writes the file. The 8-bit and 12-bit
 * variants share this sequence, but the 8-bit one stretches a window of values to 0..255 while the
 * 12-bit one keeps values up to 4095. FakeStudy stands in as the source, and the results are read
 * from the guide images that the tests share with the output objects. Format codes tie a bit depth
 * to a file kind.
 */
#include "preprc2/outputImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "imgt/io/io.h"
#include "preprc/VhMessage.h"
#include "preprc/letters.h"
#include "support/TempDir.h"

using namespace vexil::preprc2;
using imgt::Rect;
using vexil::Sptr;
using Image = imgt::ImageT2<unsigned short>;
using vexil::test::vhMessage;

namespace {

// A study layer: a constant image (or none) with one marker letter over the whole image.
class FakeStudy : public StudyImage {
public:
    // A width of 0 leaves the image empty, though pixelUm is still set.
    FakeStudy(int w, int h, unsigned short value, char letter) : letter(letter)
    {
        if (w > 0)
            image = Image(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                          imgt::InitValue<unsigned short>(value, true));
        image.attrib().pixelUm = 100;
    }
    void copyImageTo(Image& target) const override
    {
        // Clearing first means an empty study gives an empty target instead of leaving old pixels
        // behind.
        target.clear();
        if (!image.isEmpty())
            image.copyTo(target, imgt::PointT<int>(0, 0), Rect::null());
        target.attrib().pixelUm = image.attrib().pixelUm;
    }
    // The guide spans the whole target; letter 0 adds no guide, which gives tests a study without
    // markers.
    void loadMarkers(ImageWithMarkerGuides& guides) const override { guides.pushGuide(guides.box(), letter); }
    int getSliceCount() const override { return 3; }

    Image image;
    char letter;
};

// Callers name T explicitly, because a literal such as 0 would deduce int and clash with the pixel
// type.
template <typename T>
int count(const imgt::ImageT2<T>& img, T v)
{
    int n = 0;
    for (T p : img)
        n += p == v;
    return n;
}

} // namespace

TEST(OutputFormats, BitnessAndFileKind)
{
    // Bit depth does not follow from odd or even codes: 1 and 4 are 16-bit, 2 and 3 are 8-bit.
    // Kinds 2, 0 and 1 are raw, TIFF and JPEG, and the gap at 5 and 6 must throw.
    struct Case {
        int code, bits, kind;
    } cases[] = {{1, 16, 2}, {2, 8, 2}, {3, 8, 0}, {4, 16, 0}, {7, 8, 1}, {8, 16, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(getFormatBitness(c.code), c.bits) << c.code;
        EXPECT_EQ(getOutputFileFormat(c.code), c.kind) << c.code;
    }
    for (int bad : {0, 5, 6, 9, -1}) {
        const std::string expected = "Unknown format: " + std::to_string(bad) + ".";
        EXPECT_EQ(vhMessage([bad] { getFormatBitness(bad); }), expected);
        EXPECT_EQ(vhMessage([bad] { getOutputFileFormat(bad); }), expected);
    }
}

TEST(ImageWithMarkerGuides, GuidePositionsAndClear)
{
    ImageWithMarkerGuides12 g;
    g.assign(4, 4, imgt::InitValue<unsigned short>(1, true));
    g.pushGuide(Rect(0, 0, 4, 4), 'R');
    g.pushGuide(Rect(0, 0, 4, 4), 'L');
    g.pushGuide(Rect(0, 0, 4, 4), 0);
    ASSERT_EQ(g.getGuides().size(), 2u);
    // The letter alone decides the corner, as both guides were given the same box.
    EXPECT_EQ(g.getGuides()[0].position, ImageWithMarkerGuides::BOTTOM_LEFT);
    EXPECT_EQ(g.getGuides()[0].text, "R");
    EXPECT_EQ(g.getGuides()[1].position, ImageWithMarkerGuides::BOTTOM_RIGHT);
    g.clear();
    EXPECT_TRUE(g.getGuides().empty());
    EXPECT_TRUE(g.isEmpty());
}

TEST(OutputImage, WindowingClippingAndInversion)
{
    // A flat image has no spread, so its window is one value wide: 1000 sits at the bottom and
    // gives 0, 4095 at the top and gives 255. The 12-bit path is merely clipped and inverted, so
    // 1000 becomes 4095 - 1000 = 3095.
    struct Case {
        unsigned short value;
        unsigned char eightBit;   // before inversion
        unsigned short twelveBit; // after inversion
    } cases[] = {
        {1000, 0, 3095},  // flat: window 1000..1001
        {4095, 255, 0},   // flat at the top: window 4094..4095
        {5000, 255, 0},   // clipped to 4095 first
    };
    for (const Case& c : cases) {
        auto study = Sptr<StudyImage>(new FakeStudy(6, 5, c.value, 0));
        Sptr<ImageWithMarkerGuides8> g8(new ImageWithMarkerGuides8);
        OutputImage8bit out8(study, g8);
        out8.initialize();
        // 30 is 6 x 5, so the whole image must have the value.
        EXPECT_EQ(count<unsigned char>(g8->getFinalImage8bit(), c.eightBit), 30) << c.value;
        EXPECT_EQ(g8->getFinalImage8bit().attrib().pixelMax, 255);
        EXPECT_EQ(g8->getFinalImage8bit().attrib().pixelUm, 100);
        out8.invert();
        EXPECT_EQ(count<unsigned char>(g8->getFinalImage8bit(), static_cast<unsigned char>(255 - c.eightBit)), 30);

        Sptr<ImageWithMarkerGuides12> g12(new ImageWithMarkerGuides12);
        OutputImage12bit out12(study, g12);
        out12.initialize();
        out12.invert();
        EXPECT_EQ(count<unsigned short>(*g12, c.twelveBit), 30) << c.value;
        EXPECT_EQ(out12.getSliceCount(), 3);
    }
}

TEST(OutputImage, MarkersAreBurntAfterInversionInTheFilesColours)
{
    // 'R' at the bottom-left corner of the 8-bit result, 'L' at the bottom-right of the 12-bit image.
    auto studyR = Sptr<StudyImage>(new FakeStudy(200, 150, 2000, 'R'));
    Sptr<ImageWithMarkerGuides8> g8(new ImageWithMarkerGuides8);
    OutputImage8bit out8(studyR, g8);
    out8.initialize();
    out8.invert(); // flat image: all 255
    const vexil::preprc::letters::BuiltInFont font(10, 6);
    out8.burnMarkers(font);
    const imgt::ImageT2<unsigned char>& f = g8->getFinalImage8bit();
    // The background is already 255, so just the dark part of the letter can be told apart from
    // it.
    EXPECT_GT(count<unsigned char>(f, 0), 0);
    for (int y = 0; y < 150; ++y)
        for (int x = 100; x < 200; ++x)
            ASSERT_EQ(f.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)), 255) << x << "," << y;

    auto studyL = Sptr<StudyImage>(new FakeStudy(200, 150, 2000, 'L'));
    Sptr<ImageWithMarkerGuides12> g12(new ImageWithMarkerGuides12);
    OutputImage12bit out12(studyL, g12);
    out12.initialize();
    out12.invert(); // flat image: all 2095
    out12.burnMarkers(font);
    // On the 2095 background both extremes stand out, showing that the marker is drawn with 0 and
    // 4095.
    EXPECT_GT(count<unsigned short>(*g12, 0), 0);
    EXPECT_GT(count<unsigned short>(*g12, 4095), 0);
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 100; ++x)
            ASSERT_EQ(g12->at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)), 2095) << x << "," << y;
    // A new initialize drops the guides of the last one.
    out12.initialize();
    // The study still offers its 'L', so an empty list also shows that initialize does not load
    // guides itself.
    EXPECT_TRUE(g12->getGuides().empty());
}

TEST(OutputImage, EmptyStudyImageIsNotSaved)
{
    auto study = Sptr<StudyImage>(new FakeStudy(0, 0, 0, 'R'));
    Sptr<ImageWithMarkerGuides8> g8(new ImageWithMarkerGuides8);
    OutputImage8bit out8(study, g8);
    out8.initialize();
    out8.invert();
    EXPECT_TRUE(g8->getFinalImage8bit().isEmpty());
    DiskOutputFile file("/nonexistent/never.tif", 3, 90);
    // The empty check comes before the path is tried, and for the 12-bit output below also before
    // the mismatch with the file's 8-bit format is reported.
    EXPECT_EQ(vhMessage([&] { out8.saveTo(file); }), "Attempting to save empty image");
    OutputImage12bit out12(study, Sptr<ImageWithMarkerGuides12>(new ImageWithMarkerGuides12));
    out12.initialize();
    EXPECT_EQ(vhMessage([&] { out12.saveTo(file); }), "Attempting to save empty image");
    // A missing study is refused at construction, with a standard exception instead of a
    // VhException.
    EXPECT_THROW(OutputImage12bit(Sptr<StudyImage>(), Sptr<ImageWithMarkerGuides12>(new ImageWithMarkerGuides12)),
                 std::invalid_argument);
}

class OutputImageFiles : public vexil::test::TempDirTest {};

TEST_F(OutputImageFiles, EachFormatWritesItsFile)
{
    auto study = Sptr<StudyImage>(new FakeStudy(64, 48, 3000, 'R'));
    struct Case {
        int code;
        const char* name;
        // Raw files hold bare pixels without a header, so the size is exact: 64 * 48 * 2 = 6144
        // bytes at 16 bits.
        std::uintmax_t size; // 0: check the content's start instead
    } cases[] = {{1, "a.raw", 64 * 48 * 2}, {2, "b.raw", 64 * 48}, {3, "c.tif", 0},
                 {4, "d.tif", 0},           {7, "e.jpg", 0},      {8, "f.jpg", 0}};
    const vexil::preprc::letters::BuiltInFont font(10, 6);
    for (const Case& c : cases) {
        Sptr<OutputImage> out;
        // The class must match the bit depth of the format code, otherwise saveTo refuses the
        // file, as the last case shows.
        if (getFormatBitness(c.code) == 8)
            out.reset(new OutputImage8bit(study, Sptr<ImageWithMarkerGuides8>(new ImageWithMarkerGuides8)));
        else
            out.reset(new OutputImage12bit(study, Sptr<ImageWithMarkerGuides12>(new ImageWithMarkerGuides12)));
        out->initialize();
        out->invert();
        out->burnMarkers(font);
        DiskOutputFile disk(file(c.name), c.code, 90);
        ASSERT_EQ(out->saveTo(disk), 1) << c.name;
        EXPECT_EQ(disk.getSaveError(), 0);
        if (c.size) {
            EXPECT_EQ(std::filesystem::file_size(file(c.name)), c.size) << c.name;
        } else if (getOutputFileFormat(c.code) == 1) {
            std::ifstream in(file(c.name), std::ios::binary);
            // 0xFF 0xD8 is the marker that opens a JPEG stream.
            EXPECT_EQ(in.get(), 0xFF);
            EXPECT_EQ(in.get(), 0xD8);
        }
    }
    imgt::ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, file("d.tif"), imgt::PointT<int>(0, 0)), imgt::io::Ok);
    // The top-left pixel lies away from the letter at the bottom left, so it holds the plain
    // inverted value, 1095.
    EXPECT_EQ(back.at(0, 0), 4095 - 3000);

    // Writer failures come back for the caller to log.
    DiskOutputFile missing(file("no/such/dir/x.raw"), 1, 90);
    auto out = OutputImage12bit(study, Sptr<ImageWithMarkerGuides12>(new ImageWithMarkerGuides12));
    out.initialize();
    // saveTo returns its own code, while getSaveError keeps the writer's error.
    EXPECT_EQ(out.saveTo(missing), 219);
    EXPECT_NE(missing.getSaveError(), 0);
    DiskOutputFile wrongDepth(file("x.jpg"), 8, 90);
    OutputImage8bit out8(study, Sptr<ImageWithMarkerGuides8>(new ImageWithMarkerGuides8));
    out8.initialize();
    // Code 8 wants 16-bit data but out8 holds 8-bit pixels; the save is refused and leaves no
    // file.
    EXPECT_EQ(out8.saveTo(wrongDepth), 39);
    EXPECT_FALSE(std::filesystem::exists(file("x.jpg")));
}
