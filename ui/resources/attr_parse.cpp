/*
 * Turns attribute text of the layout dialect into values: integers, lengths, integer lists,
 * colours, fonts, margins and booleans. The list, colour and margin readers build on ParseInt.
 * Each reader rejects malformed text by returning an empty optional rather than a partial value.
 */
#include "ui/resources/attr_parse.h"

#include "ui/resources/layout_pos.h"

#include <QMargins>
#include <QStringList>

#include <algorithm>

namespace SOUI {

namespace {
constexpr int kMaxFontSize = 1000;
}

std::optional<int> ParseInt(const QString& text)
{
    bool ok = false;
    const QString t = text.trimmed();
    // A leading "0x" or "0X" selects hex, so " 0x1F " gives 31. Text that toInt cannot read yields
    // nothing; this includes overflow, "0x" alone and "-0x10".
    const int v = t.startsWith("0x", Qt::CaseInsensitive) ? t.mid(2).toInt(&ok, 16) : t.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

int ParseLength(const QString& text, int fallback)
{
    // Text that is not an integer takes the fallback before clamping, so the result stays within
    // the coordinate limit.
    return std::clamp(ParseInt(text).value_or(fallback), -kMaxCoordinate, kMaxCoordinate);
}

std::optional<QVector<int>> ParseIntList(const QString& text)
{
    QVector<int> out;
    // split keeps empty items, so "" and "1,,2" fail instead of skipping a value.
    for (const QString& item : text.split(',')) {
        auto v = ParseInt(item);
        if (!v)
            return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

std::optional<QColor> ParseColorLiteral(const QString& text)
{
    const QString t = text.trimmed();
    if (t.startsWith('#')) {
        const QString hex = t.mid(1);
        bool ok = false;
        const uint v = hex.toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        if (hex.size() == 3)
            return QColor(((v >> 8) & 0xf) * 17, ((v >> 4) & 0xf) * 17, (v & 0xf) * 17);
        if (hex.size() == 6)
            return QColor((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
        if (hex.size() == 8)
            return QColor((v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
        return std::nullopt;
    }
    const int open = t.indexOf('(');
    // The condition open > 0 requires a function name before the parenthesis.
    if (open > 0 && t.endsWith(')')) {
        const QString fn = t.left(open).trimmed().toLower();
        auto parts = ParseIntList(t.mid(open + 1, t.size() - open - 2));
        if (!parts)
            return std::nullopt;
        if (fn == "rgb" && parts->size() == 3)
            return QColor((*parts)[0], (*parts)[1], (*parts)[2]);
        if (fn == "rgba" && parts->size() == 4)
            return QColor((*parts)[0], (*parts)[1], (*parts)[2], (*parts)[3]);
    }
    return std::nullopt;
}

QFont ApplyFontSpec(const QFont& base, const QString& spec)
{
    QFont f = base;
    // A base font sized in points has no pixel size, so relative sizes start from 15.
    const int baseSize = base.pixelSize() > 0 ? base.pixelSize() : 15;
    for (const QString& item : spec.split(',', Qt::SkipEmptyParts)) {
        const int colon = item.indexOf(':');
        if (colon < 0)
            continue;
        const QString key = item.left(colon).trimmed().toLower();
        const QString value = item.mid(colon + 1).trimmed();
        // A value that is not an integer counts as 0, so "bold:x" turns bold off and "size:x" is
        // ignored.
        const int n = ParseInt(value).value_or(0);
        if (key == "size" && n > 0 && n <= kMaxFontSize)
            f.setPixelSize(n);
        else if (key == "adding" && n > -kMaxFontSize && n < kMaxFontSize && baseSize + n > 0)
            f.setPixelSize(std::min(baseSize + n, kMaxFontSize));
        else if (key == "bold")
            f.setBold(n != 0);
        else if (key == "italic")
            f.setItalic(n != 0);
        else if (key == "underline")
            f.setUnderline(n != 0);
        else if (key == "strike")
            f.setStrikeOut(n != 0);
        else if (key == "face" && !value.isEmpty())
            f.setFamilies(QStringList{value} + base.families());
    }
    return f;
}

std::optional<QMargins> ParseMargins(const QString& text)
{
    auto v = ParseIntList(text);
    if (!v)
        return std::nullopt;
    for (int m : *v) {
        if (m < -kMaxCoordinate || m > kMaxCoordinate)
            return std::nullopt;
    }
    switch (v->size()) {
    case 1:
        return QMargins((*v)[0], (*v)[0], (*v)[0], (*v)[0]);
    case 2:
        // Two values set the horizontal and vertical pair: "4,2" gives left and right 4, top and
        // bottom 2.
        return QMargins((*v)[0], (*v)[1], (*v)[0], (*v)[1]);
    case 4:
        return QMargins((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
    default:
        // Three values, or more than four, are refused.
        return std::nullopt;
    }
}

bool ParseBool(const QString& text)
{
    const QString t = text.trimmed().toLower();
    // Any other text, empty text included, is false.
    return t == "1" || t == "true" || t == "yes";
}

}  // namespace SOUI
