#pragma once
// Parsers for the attribute values of the layout dialect: colours, fonts,
// rectangles and number lists. They return nothing (an empty optional) for
// text they cannot read, never throw.

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QString>
#include <QVector>

#include <optional>

namespace SOUI {

// "#rgb", "#rrggbb", "#rrggbbaa", "rgb(r,g,b)", "rgba(r,g,b,a)".
std::optional<QColor> ParseColorLiteral(const QString& text);

// Comma-separated integers ("20,1,1,1"); empty when any item is no integer.
std::optional<QVector<int>> ParseIntList(const QString& text);

// "size:N,bold:1,italic:1,underline:1,strike:1,adding:N,face:name" applied
// on top of the given font; unknown keys are left alone.
QFont ApplyFontSpec(const QFont& base, const QString& spec);

// A margin with 1, 2 or 4 values: "l,t,r,b"; "x,y"; "all".
std::optional<QMargins> ParseMargins(const QString& text);

// "1", "true", "yes" -> true.
bool ParseBool(const QString& text);

// Integer in decimal or 0x hex.
std::optional<int> ParseInt(const QString& text);

// A length or distance of the layout: `fallback` for text that is no
// integer, limited to +-kMaxCoordinate.
int ParseLength(const QString& text, int fallback = 0);

}  // namespace SOUI
