/*
 * Checks how calibration files are measured and how their 60-byte trailer is found, read and
 * written. The files are made by setting a length and, where wanted, stamping the magic 60 bytes
 * before the end, so sizes of many megabytes need no real data.
 */
#include "scanner-sdk/calibrationData.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

using CalibrationDataTest = vexil::test::TempDirTest;

// A sparse file of size bytes, optionally ending in a trailer.
std::string sizedFile(const std::string& path, int64_t size, bool trailer)
{
    { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fclose(f); }
    // Growing the empty file fills it with zeros, so a magic is present only where it is stamped
    // below.
    std::filesystem::resize_file(path, uint64_t(size));
    if (trailer) {
        // Opened for update, since "wb" would cut the file back to nothing.
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        std::fseek(f, -60, SEEK_END);
        std::fwrite("QNTR", 1, 4, f);
        std::fclose(f);
    }
    return path;
}

TEST_F(CalibrationDataTest, SurplusIsMeasuredAgainstTheSizeClassWithoutTheTrailer)
{
    const struct {
        int64_t size;
        bool trailer;
        // From 27623936 bytes up to the larger size, the smaller one is the measure: 30000000 -
        // 27623936 = 2376064. One byte less is measured against 36831904 and gives -9207969. A
        // trailer is taken off first: 36831964 - 60 leaves no surplus.
        int surplus;
    } cases[] = {
        {36831904, false, 0},
        {27623936, false, 0},
        {27623935, false, 27623935 - 36831904},
        {30000000, false, 2376064},
        {0, false, -36831904},
        {36831964, true, 0},
        {36831964, false, 60},
        {27623996, true, 0},
        {36831904 + 960 * 1628 + 60, true, 960 * 1628},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkCalibrationFileValid(sizedFile(file("section.dat"), c.size, c.trailer).c_str()), c.surplus)
            << c.size << (c.trailer ? " with trailer" : "");
    // -1 stands for a missing file; an empty one gives -36831904.
    EXPECT_EQ(checkCalibrationFileValid(file("missing.dat").c_str()), -1);
}

TEST_F(CalibrationDataTest, TrailerIsReadFromTheLast60Bytes)
{
    CALIBRATION_TAG tag{};
    const std::string path = sizedFile(file("a.dat"), 1000, true);
    {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        // The contents follow the 4-byte magic: -60 + 4 = -56.
        std::fseek(f, -56, SEEK_END);
        std::fwrite("contents", 1, 8, f);
        std::fclose(f);
    }
    EXPECT_EQ(ReadCalTag(tag, path.c_str()), 1);
    EXPECT_EQ(std::memcmp(tag.magic, "QNTR", 4), 0);
    EXPECT_EQ(std::memcmp(tag.contents, "contents", 8), 0);
    EXPECT_EQ(ReadCalTag(tag, sizedFile(file("b.dat"), 1000, false).c_str()), 0);
    // A file shorter than a trailer counts as having none, which differs from the -1 of a missing
    // file.
    EXPECT_EQ(ReadCalTag(tag, sizedFile(file("c.dat"), 30, false).c_str()), 0);
    EXPECT_EQ(ReadCalTag(tag, file("missing.dat").c_str()), -1);
}

TEST_F(CalibrationDataTest, TrailerIsReplacedInPlaceOrAdded)
{
    CALIBRATION_TAG tag{};
    std::memcpy(tag.magic, "QNTR", 4);
    std::memcpy(tag.contents, "new", 3);
    const struct {
        bool trailer;
        // An existing trailer is overwritten, so the size stays 1000; otherwise 60 bytes are
        // appended.
        uintmax_t after;
    } cases[] = {{true, 1000}, {false, 1060}};
    for (const auto& c : cases) {
        const std::string path = sizedFile(file("section.dat"), 1000, c.trailer);
        {
            std::FILE* f = std::fopen(path.c_str(), "r+b");
            std::fwrite("body", 1, 4, f);
            std::fclose(f);
        }
        ASSERT_EQ(WriteCalTag(tag, path.c_str()), 0) << c.trailer;
        EXPECT_EQ(std::filesystem::file_size(path), c.after) << c.trailer;
        // A zeroed tag, so the contents compared below can only come from the file.
        CALIBRATION_TAG read{};
        ASSERT_EQ(ReadCalTag(read, path.c_str()), 1);
        EXPECT_EQ(std::memcmp(read.contents, "new", 3), 0);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        char head[4] = {};
        EXPECT_EQ(std::fread(head, 1, 4, f), 4u);
        std::fclose(f);
        EXPECT_EQ(std::memcmp(head, "body", 4), 0) << "the body is kept";
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    }
    // Writing a tag must fail on a missing file and not create one that holds nothing but a
    // trailer.
    EXPECT_EQ(WriteCalTag(tag, file("missing.dat").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(file("missing.dat")));
}

} // namespace
