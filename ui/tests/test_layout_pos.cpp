/*
 * Unit tests of the placement code with no widgets: ParsePos reads a pos text, ParseSizeValue a
 * width or height, and PlaceWindow combines them with the parent rect, the previous sibling's
 * rect, the content size and the offsets into a rectangle. The table cases run PlaceWindow on one
 * shared parent and sibling, and the rest check the edge cases and the texts each parser rejects.
 */
#include "ui/resources/layout_pos.h"

#include <gtest/gtest.h>

using namespace SOUI;

namespace {

struct PosCase {
    const char* pos;
    const char* width;
    const char* height;
    // Fractions of the window's own size added to its position; -0.5 centres the window on the
    // point given.
    double offX, offY;
    QRect expected;
};

// Dereferences without a check, so only valid size texts may be passed.
SizeValue Size(const char* text) { return *ParseSizeValue(text); }

}  // namespace

// Parent 400x300 at (0,0); the previous sibling spans (10,20)-(110,70).
TEST(LayoutPos, EachPosFormPlacesTheWindow)
{
    // Traced: "[5,20" starts 5 after the sibling's right edge 110, giving 115; "{0,[0" takes x
    // from the sibling's left 10 and y from its bottom 70; "|0,-40" with a 7x9 content size gives
    // 200-3.5 = 196.5 and 260-4.5 = 255.5, which come out as 196 and 255; "10,280" with full sizes
    // gives 390x20.
    const PosCase cases[] = {
        {"10,20,110,70", "-1", "-1", 0, 0, QRect(10, 20, 100, 50)},
        {"-110,-60,-10,-10", "-1", "-1", 0, 0, QRect(290, 240, 100, 50)},
        {"|-50,|-25,|50,|25", "-1", "-1", 0, 0, QRect(150, 125, 100, 50)},
        {"[5,20", "30", "40", 0, 0, QRect(115, 20, 30, 40)},
        {"{0,[0", "10", "10", 0, 0, QRect(10, 70, 10, 10)},
        {"|0,|0", "80", "40", -0.5, -0.5, QRect(160, 130, 80, 40)},
        {"0,0,-0,-0", "-1", "-1", 0, 0, QRect(0, 0, 400, 300)},
        {"10,280", "full", "full", 0, 0, QRect(10, 280, 390, 20)},
        {"25%,50%,75%,100%", "-1", "-1", 0, 0, QRect(100, 150, 200, 150)},
        {"-45,10", "-1", "-1", 0, 0, QRect(355, 10, 7, 9)},  // content size 7x9
        {"|0,-40", "-1", "-1", -0.5, -0.5, QRect(196, 255, 7, 9)},
    };
    for (const PosCase& c : cases) {
        PlaceInput in;
        in.parent = QRect(0, 0, 400, 300);
        in.prev = QRect(10, 20, 100, 50);
        auto pos = ParsePos(c.pos);
        ASSERT_TRUE(pos) << c.pos;
        in.pos = *pos;
        in.width = Size(c.width);
        in.height = Size(c.height);
        in.content = QSize(7, 9);
        in.offsetX = c.offX;
        in.offsetY = c.offY;
        EXPECT_EQ(PlaceWindow(in), c.expected) << c.pos;
    }
}

TEST(LayoutPos, ParentOriginAndFirstChildAfterNothing)
{
    PlaceInput in;
    in.parent = QRect(20, 30, 200, 100);
    // An empty rect at the parent origin stands for no sibling, so "[35" counts from the parent's
    // left edge: 20+35 = 55, and y = 30+12 = 42.
    in.prev = QRect(20, 30, 0, 0);  // no previous sibling
    in.pos = *ParsePos("[35,12");
    in.width = Size("50");
    in.height = Size("16");
    EXPECT_EQ(PlaceWindow(in), QRect(55, 42, 50, 16));
}

TEST(LayoutPos, NoPosFillsTheParent)
{
    PlaceInput in;
    in.parent = QRect(5, 5, 50, 60);
    EXPECT_EQ(PlaceWindow(in), QRect(5, 5, 50, 60));
}

TEST(LayoutPos, RejectsTextThatIsNoPos)
{
    // Rejected positions include out-of-range numbers (1e300, -100001) and nan; rejected sizes
    // include "-5" and 2147483647, while "-1" is accepted as shown above.
    for (const char* bad : {"", "1", "1,2,3", "a,b", "1,2,3,4,5", "|,2", "1e300,0", "0,-100001", "nan,1"})
        EXPECT_FALSE(ParsePos(bad)) << bad;
    for (const char* bad : {"x", "-5", "", "2147483647"})
        EXPECT_FALSE(ParseSizeValue(bad)) << bad;
}

TEST(LayoutPos, InvertedCornersGiveAnEmptyWindow)
{
    PlaceInput in;
    in.parent = QRect(0, 0, 100, 100);
    // Right and bottom smaller than left and top give a zero width and height, never a negative
    // size.
    in.pos = *ParsePos("80,80,10,10");
    const QRect r = PlaceWindow(in);
    EXPECT_EQ(r.width(), 0);
    EXPECT_EQ(r.height(), 0);
}
