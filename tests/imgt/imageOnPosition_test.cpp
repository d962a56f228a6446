/*
 * Checks a movement range around a point, with its boxes and text form, and an image that carries
 * a position. The first two tests work out boxes by hand and probe the bounded text copy at its
 * length limits. The last one follows the position through copy, swap and clear, including swaps
 * made through the plain image type.
 */
#include "imgt/imageOnPosition.h"
#include "imgt/pointDelta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "ThrowText.h"
#include "imgt/exception.h"

using imgt::ImageOnPosition;
using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointDelta;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

TEST(ImgtPointDelta, BoxesAndText)
{
    PointDelta d;
    EXPECT_EQ(Rect(0, 0, 1, 1), d.deltaBox());
    d.x = 10;
    d.y = 20;
    // The order is X maximum, X minimum, Y maximum, Y minimum. X runs from 10 - 3 = 7 to 10 + 4 =
    // 14, both included, hence a width of 8.
    d.set(4, -3, 2, 0);
    EXPECT_EQ(Rect(7, 20, 8, 3), d.deltaBox());
    // The moving box adds the size less one: 8 + 5 - 1 = 12 and 3 + 6 - 1 = 8. The rectangle's own
    // position plays no part, as the next line shows.
    EXPECT_EQ(Rect(7, 20, 12, 8), d.movingBox(Rect(0, 0, 5, 6)));
    EXPECT_EQ(Rect(7, 20, 12, 8), d.movingBox(Rect(-50, 99, 5, 6)));
    EXPECT_EQ("(10,20): dX: -3/4, dY: 0/2", d.toStr());

    const std::string text = throwText<imgt::Exception>([&] { d.set(1, 2, 0, 0); });
    EXPECT_EQ(0u, text.find("Exception: Arguments are in invalid order. : ")) << text;
    EXPECT_THROW(d.set(0, 0, 0, 1), imgt::Exception);
    // The refused calls left the earlier limits in place.
    EXPECT_EQ(4, d.dXmax);
    EXPECT_EQ(-3, d.dXmin);
    d.set(0, 0, 0, 0);
    EXPECT_EQ(Rect(10, 20, 1, 1), d.deltaBox());
}

TEST(ImgtPointDelta, BoundedTextCopy)
{
    PointDelta d;
    const std::string text = d.toStr(); // "(0,0): dX: 0/0, dY: 0/0"
    char buf[64];
    // A cut text is still terminated within len.
    const struct {
        int len;
        std::string expected;
    } cases[] = {
        {5, text.substr(0, 4)},
        {1, ""},
        {static_cast<int>(text.size()), text.substr(0, text.size() - 1)},
        {static_cast<int>(text.size()) + 1, text},
    };
    for (const auto& c : cases) {
        // The fill makes the byte just behind the allowed length reveal an overrun. The length
        // includes the terminator, so 5 leaves room for four characters.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(buf, d.toStr(buf, c.len));
        EXPECT_EQ(c.expected, std::string(buf)) << c.len;
        EXPECT_EQ('x', buf[c.len]) << c.len;
    }
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(buf, d.toStr(buf, 0));
    EXPECT_EQ(buf, d.toStr(buf, -5));
    EXPECT_EQ('x', buf[0]); // nothing written
    const std::string err = throwText<imgt::Exception>([&] { d.toStr(nullptr, 10); });
    EXPECT_EQ(0u, err.find("Exception: Dest NULL. : ")) << err;
}

TEST(ImgtImageOnPosition, PositionTravelsWithSwapAndCopy)
{
    ImageOnPosition<unsigned char> a;
    EXPECT_TRUE(a.isEmpty());
    a.assign(3, 2, InitValue<unsigned char>(1, true));
    a.x = 5;
    a.y = 7;
    ImageOnPosition<unsigned char> b;
    b.assign(1, 1, InitValue<unsigned char>(2, true));
    b.x = -1;

    const ImageOnPosition<unsigned char> shared(a);
    // The copy shares the pixel buffer but has its own position.
    EXPECT_EQ(a.buffer().data(), shared.buffer().data());
    EXPECT_EQ(5, shared.x);
    EXPECT_EQ(7, shared.y);

    a.swap(b);
    EXPECT_EQ(-1, a.x);
    EXPECT_EQ(5, b.x);
    EXPECT_EQ(3, b.w());

    // Not through the image interface, in either direction of the call.
    ImageT2<unsigned char> plain(4, 4);
    // Calling through the base reference still reaches the positioned image's refusal, so the
    // pixels cannot be exchanged without their position.
    ImageT2<unsigned char>& asImage = b;
    EXPECT_EQ("incompatible swap", withoutLocation(throwText<std::runtime_error>([&] { asImage.swap(plain); })));
    EXPECT_THROW(b.swap(static_cast<ImageT2<unsigned char>&>(a)), std::runtime_error);
    EXPECT_EQ(3, b.w());
    EXPECT_EQ(4, plain.w());
    // Called on the plain image, the swap goes through: b takes the width 4 but keeps its position
    // 5.
    plain.swap(b); // image parts only
    EXPECT_EQ(4, b.w());
    EXPECT_EQ(5, b.x);

    b.clear();
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(0, b.x);
    EXPECT_EQ(0, b.y);
}
