/*
 * Reads the pos and size attributes of a layout into PosSpec and SizeValue. PlaceWindow turns
 * these, together with the parent's and the previous sibling's rectangles, into a window
 * rectangle. Each of the 2 or 4 pos items gives one coordinate, measured from the parent or from
 * the previous sibling. When only two items are given, the sizes fix the far corner.
 */
#include "ui/resources/layout_pos.h"

#include <QStringList>

#include <cmath>

namespace SOUI {

std::optional<PosSpec> ParsePos(const QString& text)
{
    const QStringList parts = text.split(',');
    if (parts.size() != 2 && parts.size() != 4)
        return std::nullopt;
    PosSpec spec;
    spec.count = static_cast<int>(parts.size());
    for (int i = 0; i < spec.count; ++i) {
        QString t = parts[i].trimmed();
        PosItem& it = spec.item[i];
        // A prefix picks the reference: '|' the parent's centre, '[' the previous sibling's far
        // edge, '{' its near edge.
        if (t.startsWith('|')) {
            it.ref = PosItem::Center;
            t = t.mid(1);
        } else if (t.startsWith('[')) {
            it.ref = PosItem::PrevFar;
            t = t.mid(1);
        } else if (t.startsWith('{')) {
            it.ref = PosItem::PrevNear;
            t = t.mid(1);
        }
        // A percentage is accepted only on an item without a prefix.
        if (t.endsWith('%') && it.ref == PosItem::Near) {
            it.ref = PosItem::Percent;
            t.chop(1);
        }
        if (t.startsWith('-')) {
            it.minus = true;
            t = t.mid(1);
            // A negative item without a prefix counts back from the parent's far edge: "10,-10"
            // places the corner 10 from the left and 10 above the bottom. With a prefix, the minus
            // only negates the offset.
            if (it.ref == PosItem::Near)
                it.ref = PosItem::Far;
        }
        bool ok = false;
        it.value = t.toDouble(&ok);
        // Empty text such as "|" is refused, and so is NaN, which fails both comparisons.
        if (!ok || t.isEmpty() || !(it.value >= -kMaxCoordinate && it.value <= kMaxCoordinate))
            return std::nullopt;
    }
    return spec;
}

std::optional<SizeValue> ParseSizeValue(const QString& text)
{
    const QString t = text.trimmed().toLower();
    if (t == "full" || t == "match_parent")
        return SizeValue{SizeValue::Full, 0};
    // "-1" is the only negative value accepted, and it means wrap.
    if (t == "wrap" || t == "wrap_content" || t == "-1")
        return SizeValue{SizeValue::Content, 0};
    bool ok = false;
    const int v = t.toInt(&ok);
    if (!ok || v < 0 || v > kMaxCoordinate)
        return std::nullopt;
    return SizeValue{SizeValue::Fixed, v};
}

namespace {

int Coord(const PosItem& it, int parentNear, int parentFar, int prevNear, int prevFar)
{
    // Fractional values are rounded to whole pixels.
    const int v = static_cast<int>(std::lround(it.value));
    const int signedV = it.minus ? -v : v;
    switch (it.ref) {
    case PosItem::Near:
        return parentNear + signedV;
    case PosItem::Far:
        // v is the magnitude here, because the minus sign is what chose this case.
        return parentFar - v;
    case PosItem::Center:
        // With the parent spanning 0 to 640, "|-20" gives 300.
        return (parentNear + parentFar) / 2 + signedV;
    case PosItem::PrevFar:
        return prevFar + signedV;
    case PosItem::PrevNear:
        return prevNear + signedV;
    case PosItem::Percent:
        // "25%" of a parent spanning 0 to 640 gives 160.
        return parentNear + static_cast<int>(std::lround((parentFar - parentNear) * it.value / 100.0));
    }
    return parentNear;
}

int Extent(const SizeValue& s, int content, int remaining)
{
    switch (s.kind) {
    case SizeValue::Fixed:
        return s.value;
    case SizeValue::Full:
        // Full takes whatever is left up to the parent's far edge, and never less than 0.
        return remaining > 0 ? remaining : 0;
    case SizeValue::Content:
        break;
    }
    return content;
}

}  // namespace

QRect PlaceWindow(const PlaceInput& in)
{
    const QRect& p = in.parent;
    // Right and bottom are exclusive edges, computed as left plus width.
    const int pl = p.left(), pt = p.top(), pr = p.left() + p.width(), pb = p.top() + p.height();
    const int vl = in.prev.left(), vt = in.prev.top();
    const int vr = in.prev.left() + in.prev.width(), vb = in.prev.top() + in.prev.height();
    int x1 = pl, y1 = pt, x2, y2;
    // Without pos items, the near corner stays at the parent's top-left.
    if (in.pos.count >= 2) {
        x1 = Coord(in.pos.item[0], pl, pr, vl, vr);
        y1 = Coord(in.pos.item[1], pt, pb, vt, vb);
    }
    if (in.pos.count == 4) {
        x2 = Coord(in.pos.item[2], pl, pr, vl, vr);
        y2 = Coord(in.pos.item[3], pt, pb, vt, vb);
    } else if (in.pos.count == 0 && in.width.kind == SizeValue::Content && in.height.kind == SizeValue::Content) {
        // No placement at all: the window fills its parent.
        x2 = pr;
        y2 = pb;
    } else {
        x2 = x1 + Extent(in.width, in.content.width(), pr - x1);
        y2 = y1 + Extent(in.height, in.content.height(), pb - y1);
    }
    // Inverted corners give an empty size instead of a negative one.
    const int w = x2 > x1 ? x2 - x1 : 0;
    const int h = y2 > y1 ? y2 - y1 : 0;
    // The offsets shift the window by a fraction of its own size. With a 640x480 parent, pos
    // "|0,|0", a 100x50 size and offsets of -0.5, x1 goes from 320 to 270 and y1 from 240 to 215,
    // which centres the window.
    x1 += static_cast<int>(std::lround(in.offsetX * w));
    y1 += static_cast<int>(std::lround(in.offsetY * h));
    return QRect(x1, y1, w, h);
}

}  // namespace SOUI
