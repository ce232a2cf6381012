#pragma once
// Placement of a window inside its parent from the layout's "pos" text.
// Each of the 2 or 4 coordinates has its own reference:
//   "N"   from the parent's near edge (left/top)
//   "-N"  from the parent's far edge (right/bottom); "-0" is the far edge
//   "|N"  from the parent's centre ("|-N" before it)
//   "[N"  from the previous sibling's far edge (right/bottom)
//   "{N"  from the previous sibling's near edge (left/top)
//   "N%"  a percentage of the parent's size
// Two coordinates give the top-left corner; the size then comes from the
// "size"/"width"/"height" attributes or from the content.

#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace SOUI {

// Coordinates and sizes beyond this are refused: no real screen needs them,
// and the sums of placement stay far from integer overflow.
constexpr int kMaxCoordinate = 100000;

struct PosItem {
    enum Ref { Near, Far, Center, PrevFar, PrevNear, Percent };
    Ref ref = Near;
    bool minus = false;
    double value = 0;
};

struct PosSpec {
    int count = 0;  // 0 (none), 2 or 4
    PosItem item[4];
};

// Empty optional for text that is no pos.
std::optional<PosSpec> ParsePos(const QString& text);

// A size value: a number, -1 or "wrap" for the content's size, "full" for
// the parent's remaining size.
struct SizeValue {
    enum Kind { Fixed, Content, Full } kind = Content;
    int value = 0;
};
std::optional<SizeValue> ParseSizeValue(const QString& text);

struct PlaceInput {
    QRect parent;  // parent's client area
    QRect prev;    // previous sibling; an empty rect at parent's origin if none
    PosSpec pos;
    SizeValue width;
    SizeValue height;
    QSize content;       // the window's own desired size
    double offsetX = 0;  // fraction of its own width added to x
    double offsetY = 0;
};

QRect PlaceWindow(const PlaceInput& in);

}  // namespace SOUI
