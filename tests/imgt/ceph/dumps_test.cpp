/*
 * Exercises the debug output of the stitcher inside a temporary folder: setting up the dump
 * folders, choosing the dump name, and writing images, tables and the configuration. Nothing is
 * written until initDumping has succeeded; from then on the dump name is part of both the folder
 * and the file names. The name comes from the argument, else from dumpname.txt in the root, else
 * it is "default". The configuration is also read back, to show which fields the file carries and
 * that a bad file leaves the caller's values alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <locale>
#include <regex>
#include <sstream>
#include <string>

#include "imgt/ceph/cephStitcher.h"
#include "support/TempDir.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::ceph::CephStitcher;
using imgt::ceph::StitchConf;
using vexil::test::readFile;
using vexil::test::writeFile;
namespace fs = std::filesystem;

// Supplies dir() and file(), so that each test works below its own temporary folder.
class CephDumps : public vexil::test::TempDirTest {};

TEST_F(CephDumps, InitDumpingMakesTheFolders)
{
    const std::string root = dir().string();
    CephStitcher st;
    ASSERT_EQ(st.initDumping(root, ""), 0);
    EXPECT_TRUE(fs::is_directory(dir() / "default" / "seq"));
    EXPECT_EQ(st.getDumpName(), "default");
    // The folder ends with a slash, so file and folder names can be appended directly.
    EXPECT_EQ(st.getDumpDir(), root + "/default/");
    EXPECT_TRUE(st.isDumping());

    // Again: a time-stamped folder; the dumps keep their name.
    ASSERT_EQ(st.initDumping(root, ""), 0);
    // The second call finds "default" taken and adds a suffix of the form _dd.dd_dddddd, so the
    // earlier dumps are not mixed with the new ones.
    EXPECT_TRUE(std::regex_match(st.getDumpDir(), std::regex(".*/default_\\d\\d\\.\\d\\d_\\d{6}/")))
        << st.getDumpDir();
    EXPECT_TRUE(fs::is_directory(st.getDumpDir() + "seq"));
    EXPECT_EQ(st.getDumpName(), "default");

    // A root that does not exist yet is made.
    CephStitcher fresh;
    EXPECT_EQ(fresh.initDumping(file("newroot"), "x"), 0);
    EXPECT_TRUE(fs::is_directory(dir() / "newroot" / "x" / "seq"));

    // Failures leave dumping off.
    writeFile(file("plain"), "");
    CephStitcher off;
    // The root is a plain file here, so no folder can be made below it.
    EXPECT_EQ(off.initDumping(file("plain"), ""), -1);
    // 300 characters exceed the 255 that common file systems allow for one name.
    EXPECT_EQ(off.initDumping(root, std::string(300, 'n')), -2);
    // 245 characters fit, but the 13 of the time stamp suffix bring the name to 258, over the
    // limit of 255.
    const std::string longName(245, 'l');
    ASSERT_EQ(off.initDumping(root, longName), 0);
    // A new stitcher, so that isDumping() below cannot be left on by the successful call before.
    CephStitcher again;
    EXPECT_EQ(again.initDumping(root, longName), -3); // the time stamp makes the name too long
    EXPECT_FALSE(again.isDumping());
}

TEST_F(CephDumps, NameFile)
{
    const std::string root = dir().string();
    writeFile(file("dumpname.txt"), "run7\r\nnext line\n");
    // Only the first line counts, and its carriage return is removed as well.
    EXPECT_EQ(CephStitcher::getCephDumpName(file("dumpname.txt")), "run7");
    CephStitcher st;
    ASSERT_EQ(st.initDumping(root, ""), 0);
    EXPECT_EQ(st.getDumpName(), "run7");
    // A given name wins.
    ASSERT_EQ(st.initDumping(root, "given"), 0);
    EXPECT_EQ(st.getDumpName(), "given");

    writeFile(file("dumpname.txt"), std::string(120, 'a') + "\n");
    // Longer names are cut to 99 characters.
    EXPECT_EQ(CephStitcher::getCephDumpName(file("dumpname.txt")), std::string(99, 'a'));
    writeFile(file("dumpname.txt"), "\nlater\n");
    // An empty first line gives an empty name; the search does not go on to the next line.
    EXPECT_EQ(CephStitcher::getCephDumpName(file("dumpname.txt")), "");
    EXPECT_EQ(CephStitcher::getCephDumpName(file("missing.txt")), "");

    // Names that would leave the root are refused.
    for (const char* bad : {"../escape", "/abs", "a/b", "a\\b", ".."}) {
        SCOPED_TRACE(bad);
        // Without this, every turn after the first would find "default" taken and get a
        // time-stamped folder, and the check of getDumpDir() would fail.
        fs::remove_all(dir() / "default");
        writeFile(file("dumpname.txt"), std::string(bad) + "\n");
        CephStitcher s;
        // A refused name is no failure: dumping starts under the default name and a warning is
        // left in the messages.
        ASSERT_EQ(s.initDumping(root, ""), 0);
        EXPECT_EQ(s.getDumpName(), "default");
        EXPECT_EQ(s.getDumpDir(), root + "/default/");
        EXPECT_NE(s.getMessages().find(std::string("WARN: Refused dump name from dumpname.txt: ") + bad),
                  std::string::npos);
    }
    // Joined to the root, "../escape" would have made a folder next to the temporary one.
    EXPECT_FALSE(fs::exists(dir().parent_path() / "escape"));
}

TEST_F(CephDumps, NothingIsWrittenWithDumpingOff)
{
    std::stringstream msg;
    CephStitcher st;
    CephStitcher::PrcData data(msg);
    ImageT2<float> img(4, 4, imgt::InitValue<float>(1.0f, true));
    EXPECT_EQ(st.savedebug(img, CephStitcher::FolderDump, "x"), "");
    EXPECT_EQ(st.dumpImageStrip(data), -1);
    EXPECT_EQ(st.dumpText(data), -1);
    st.confSave("stitchconf.txt", StitchConf(), Rect(), Rect());
    // Must be checked before initDumping below, which makes folders itself.
    EXPECT_TRUE(fs::is_empty(dir()));

    ASSERT_EQ(st.initDumping(dir().string(), "d"), 0);
    // In the seq folder the dump name follows the image name. In the root, beside the dump folder,
    // it comes first: d_x.tif.
    EXPECT_EQ(st.savedebug(img, CephStitcher::FolderSeq, "x"), dir().string() + "/d/seq/x_d.tif");
    EXPECT_EQ(st.savedebug(img, CephStitcher::FolderRoot, "x"), dir().string() + "/d_x.tif");
    EXPECT_TRUE(fs::exists(dir() / "d" / "seq" / "x_d.tif"));
    EXPECT_TRUE(fs::exists(dir() / "d_x.tif"));
    // A folder value that matches none of the known ones gives an empty path, and so does an empty
    // image name.
    EXPECT_EQ(st.savedebug(img, static_cast<CephStitcher::DumpFolder>(3), "x"), "");
    EXPECT_EQ(st.savedebug(img, CephStitcher::FolderDump, ""), "");
}

// A decimal comma for every stream that does not choose its own locale.
struct CommaPunct : std::numpunct<char> {
    // Only the decimal point changes. Grouping keeps the std::numpunct default of none, so whole
    // numbers print as usual.
    char do_decimal_point() const override { return ','; }
};

// Makes it the global locale while it lives.
class CommaLocale {
public:
    // std::locale::global returns the locale it replaces, so one call both installs the new one
    // and saves the old. The new locale owns the facet, so nothing here deletes it.
    CommaLocale() : old_(std::locale::global(std::locale(std::locale::classic(), new CommaPunct))) {}
    // Restored even when an ASSERT leaves the test early, so later tests do not inherit the comma.
    ~CommaLocale() { std::locale::global(old_); }

private:
    std::locale old_;
};

TEST_F(CephDumps, Tables)
{
    // Must be a named object made before the streams: a stream takes the global locale when it is
    // constructed, and a temporary would restore the old one at once.
    const CommaLocale comma;
    std::stringstream probe;
    probe << 0.5;
    // Proves that the comma is in force; otherwise the dots expected in the tables would show
    // nothing.
    ASSERT_EQ(probe.str(), "0,5");
    std::stringstream msg;
    CephStitcher::PrcData data(msg);
    data.guides.resize(5);
    data.classes.resize(5);
    data.deltas.resize(5);
    const double quality[] = {0.5, 0.25, 0.1, 0, 0};
    // One position of each kind, so each group of columns in the table is tried.
    const CephStitcher::PosKind kinds[] = {CephStitcher::Single, CephStitcher::Spot, CephStitcher::Shape,
                                           CephStitcher::Rejected, CephStitcher::Undefined};
    for (std::size_t i = 0; i < 5; ++i) {
        data.guides[i].quality = quality[i];
        data.deltas[i].kind = kinds[i];
    }
    data.guides[0].wFactor = 1.0;
    data.guides[1].wFactor = 0.5;
    data.classes[0].value = 0.95f;
    data.classes[0].x = 12;
    data.classes[0].y = 13;
    data.classes[1].value = 0.9f;
    data.classes[1].x = 20.5;
    data.classes[1].y = 7;
    data.classes[2].value = 0.99f;
    data.deltas[0] = {true, 3, 4, CephStitcher::Single, {}};
    data.deltas[1] = {true, -1, 2, CephStitcher::Spot, {}};
    // Not valid, yet it has a shift: its 5 and 6 must appear under the shape columns while the
    // valid columns stay blank.
    data.deltas[2] = {false, 5, 6, CephStitcher::Shape, {}};
    // The height of 104 is the base of the relative length: 52 / 104 = 0.500 for the second
    // column.
    data.bb.effectMap.assign(2, 104, imgt::InitValue<float>(0.0f, true));
    data.bb.cols.resize(2);
    // A length of 0 makes the last table column 0, although the ratio is 1200 / 1000 = 1.2. The
    // next entry has a length of 52, so its ratio of 0.8 is repeated there.
    data.bb.cols[0] = {1000, 1200, 1.2, 0.7, 0};
    data.bb.cols[1] = {1000, 800, 0.8, 0.2, 52};

    CephStitcher st;
    ASSERT_EQ(st.initDumping(dir().string(), "t"), 0);
    EXPECT_EQ(st.dumpText(data), 0);

    const std::string deltas = readFile(file("t/t_deltavector.xls"));
    const std::string header = " [i]\t Q-val\t dX_valid\t dY_valid\t dX_single\t dY_single\t dX_spot\t dY_spot\t "
                               "dX_shape\t dY_shape\t w-factor\t corr\t xMax_single\t yMax_single\t xMax_spot\t "
                               "yMax_spot\t xMax_shape\t yMax_shape\t\n";
    // The valid columns depend on the valid flag, the others on the kind. A shape has no map
    // position, so its xMax and yMax stay blank, and the row of an undefined position ends after
    // the blank valid columns.
    EXPECT_EQ(deltas, header + "0\t0.5000\t3\t4\t3\t4\t\t\t\t\t1.0\t0.9500\t12.00\t13.00\t\t\t\t\t\n"
                               "1\t0.2500\t-1\t2\t\t\t-1\t2\t\t\t0.5\t0.9000\t\t\t20.50\t7.00\t\t\t\n"
                               "2\t0.1000\t\t\t\t\t\t\t5\t6\t0.0\t0.9900\t\t\t\t\t\t\t\n"
                               "3\t0.0000\t\t\t\t\t\t\t\t\t0.0\t0.0000\t\t\t\t\t\t\t\n"
                               "4\t0.0000\t\t\t\n");
    EXPECT_EQ(readFile(file("t/t_bb-ratios.xls")), "idx\tRatio\tChange\tLen\tLen-rel\tValidRatio\n"
                                                   "0\t1.200\t0.700\t0\t0.000\t0\n"
                                                   "1\t0.800\t0.200\t52\t0.500\t0.800\n");
}

TEST_F(CephDumps, ConfigurationFile)
{
    CephStitcher st;
    ASSERT_EQ(st.initDumping(dir().string(), "c"), 0);
    StitchConf saved;
    saved.overlapMargin = 5;
    saved.cropRect = Rect(1, 2, 300, 400);
    saved.columnOffset = 10;
    saved.overlapRows = 20;
    saved.splitRow = 200;
    saved.showAll = true;
    // This and markMappings have no place in the file; they are set to show that saving leaves
    // them out.
    saved.maxStretchUm = 1700;
    saved.markMappings = true;
    st.confSave("stitchconf.txt", saved, Rect(3, 4, 5, 6), Rect(7, 8, 9, 10));
    const std::string path = file("c/c_stitchconf.txt");
    // One line each for the margin, the crop rectangle, the column offset with the overlap rows,
    // the split row, showAll as 1, and the two rectangles passed along.
    EXPECT_EQ(readFile(path), "5\n1 2 300 400\n10 20\n200\n1\n3 4 5 6\n7 8 9 10\n");

    StitchConf loaded;
    // Set to values the file cannot supply, so the checks below can tell an untouched field from a
    // loaded one.
    loaded.maxStretchUm = 99;
    loaded.noBrightnessBalance = true;
    loaded.warpConfig = imgt::ceph::WarpDn;
    Rect a;
    Rect b;
    ASSERT_EQ(CephStitcher::confLoad(path, loaded, &a, &b), 0);
    EXPECT_EQ(loaded.overlapMargin, 5);
    EXPECT_EQ(loaded.cropRect, Rect(1, 2, 300, 400));
    EXPECT_EQ(loaded.columnOffset, 10);
    EXPECT_EQ(loaded.overlapRows, 20);
    EXPECT_EQ(loaded.splitRow, 200);
    EXPECT_TRUE(loaded.showAll);
    EXPECT_EQ(a, Rect(3, 4, 5, 6));
    EXPECT_EQ(b, Rect(7, 8, 9, 10));
    // What the file does not hold stays.
    EXPECT_EQ(loaded.maxStretchUm, 99);
    // It was true when saved, but the file does not hold it, so the loaded configuration keeps its
    // own false.
    EXPECT_FALSE(loaded.markMappings);
    EXPECT_TRUE(loaded.noBrightnessBalance);
    EXPECT_EQ(loaded.warpConfig, imgt::ceph::WarpDn);

    StitchConf noRects;
    // Null pointers are accepted when the caller does not want the two rectangles.
    EXPECT_EQ(CephStitcher::confLoad(path, noRects, nullptr, nullptr), 0);
    EXPECT_EQ(noRects.splitRow, 200);

    // A missing file; a truncated or malformed one changes nothing.
    EXPECT_EQ(CephStitcher::confLoad(file("none.txt"), loaded, &a, &b), -1);
    // The first text breaks off only in the last rectangle, after all the other fields could be
    // read; the last one is complete but has a negative width.
    for (const char* text : {"5\n1 2 300 400\n10 20\n200\n1\n3 4 5 6\n7 8\n", "5\n1 2 300\n", "5\n1 2 x 400\n",
                             "5\n1 2 -300 400\n10 20\n200\n1\n3 4 5 6\n7 8 9 10\n"}) {
        SCOPED_TRACE(text);
        writeFile(file("bad.txt"), text);
        StitchConf c;
        c.splitRow = 77;
        Rect ra(1, 1, 1, 1);
        Rect rb(2, 2, 2, 2);
        // -2 marks a file that exists but cannot be used, as opposed to -1 for a missing one.
        EXPECT_EQ(CephStitcher::confLoad(file("bad.txt"), c, &ra, &rb), -2);
        EXPECT_EQ(c.splitRow, 77);
        // Each text starts with a readable 5, so a 0 here shows that nothing is stored before the
        // whole file has been accepted.
        EXPECT_EQ(c.overlapMargin, 0);
        EXPECT_EQ(ra, Rect(1, 1, 1, 1));
        EXPECT_EQ(rb, Rect(2, 2, 2, 2));
    }
}

} // namespace
