/*
 * Draws every image of the client's and the updater's interface with QPainter and pairs each one
 * with its relative output path; a second function measures how far two images differ. Each
 * drawing function goes through strip or picture, which make a transparent premultiplied canvas,
 * turn on antialiasing and give a lambda each frame's rectangle. The painter is translated and
 * clipped to that frame, so drawing code always works in frame-local coordinates from (0, 0).
 * Images with several states are horizontal strips of equal frames indexed by state. drawAll
 * converts each finished image to non-premultiplied ARGB32 before returning it.
 */
#include "tools/artwork/artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <utility>

namespace artwork {
namespace {

// One blue-grey palette for both programs.
const QColor kNavy(0x2c, 0x3e, 0x50);
const QColor kSlate(0x34, 0x49, 0x5e);
const QColor kSteel(0x3e, 0x5f, 0x80);
const QColor kBlue(0x4a, 0x78, 0xa8);
const QColor kBlueHover(0x5b, 0x8d, 0xc0);
const QColor kBluePushed(0x3e, 0x66, 0x90);
const QColor kSky(0x8f, 0xc3, 0xef);
const QColor kBorder(0x9a, 0xab, 0xbd);
const QColor kLine(0xc9, 0xd4, 0xdf);
const QColor kPale(0xe8, 0xee, 0xf4);
const QColor kMist(0xf4, 0xf6, 0xf8);
const QColor kMetal(0x5d, 0x73, 0x89);
const QColor kGreen(0x4c, 0xaf, 0x7a);
const QColor kLed(0x5c, 0xd0, 0x8d);
const QColor kRed(0xd9, 0x53, 0x4f);
const QColor kRedPushed(0xb9, 0x44, 0x41);
const QColor kAmber(0xf0, 0xad, 0x4e);

// The colour is taken by value, so the palette constants are never changed; alpha runs from 0 to
// 255.
QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

QImage canvas(int width, int height)
{
    // The fill is needed because QImage leaves new pixel data uninitialised, so undrawn areas
    // would otherwise hold arbitrary bytes.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A state strip: `frames` pictures of width x height side by side, frame i
// drawn by draw(painter, frame rectangle, i) with the painter clipped to it.
template <class Draw>
QImage strip(int frames, int width, int height, Draw draw)
{
    // The strip is width * frames wide; for example, blueButton(127, 34, 4) yields a 381 x 34
    // image of three frames.
    QImage image = canvas(width * frames, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < frames; ++i) {
        // save and restore around each frame undo the translation and the clip, and also any pen,
        // brush or render hint the lambda changes. Frame i + 1 therefore starts from the same
        // painter state as frame 0.
        p.save();
        p.translate(i * width, 0);
        // The clip is in translated coordinates, so it covers exactly columns i * width to (i + 1)
        // * width - 1, and a stroke crossing a frame edge cannot spill into the next frame.
        p.setClipRect(QRect(0, 0, width, height));
        draw(p, QRectF(0, 0, width, height), i);
        p.restore();
    }
    return image;
}

template <class Draw>
QImage picture(int width, int height, Draw draw)
{
    // A one-frame strip whose lambda drops the frame index, so single pictures are drawn as
    // draw(painter, rect).
    return strip(1, width, height, [&](QPainter& p, const QRectF& r, int) { draw(p, r); });
}

QImage solid(int width, int height, const QColor& top, const QColor& bottom)
{
    return picture(width, height, [&](QPainter& p, const QRectF& r) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.fillRect(r, g);
    });
}

// The heartbeat trace of the logo: a flat line with a P wave, a QRS spike
// and a T wave, fitted into r.
void ecgTrace(QPainter& p, const QRectF& r, const QColor& color, qreal width, bool glow)
{
    // Points are in unit coordinates: x runs from 0 to 1 across r and y from 0 to 1 down it. The
    // baseline is at 0.58 and the spike reaches 0.06 and 0.94. logo places its dot on that 0.58
    // baseline.
    static const QPointF shape[] = {
        {0.00, 0.58}, {0.24, 0.58}, {0.30, 0.42}, {0.36, 0.58}, {0.44, 0.58}, {0.50, 0.06},
        {0.57, 0.94}, {0.62, 0.58}, {0.71, 0.58}, {0.78, 0.40}, {0.85, 0.58}, {1.00, 0.58},
    };
    QPolygonF line;
    for (const QPointF& s : shape)
        line << QPointF(r.left() + s.x() * r.width(), r.top() + s.y() * r.height());
    // The glow is a translucent sky-coloured pass 2.6 times as wide, drawn first so the solid line
    // lies on top of it.
    if (glow) {
        p.setPen(QPen(withAlpha(kSky, 90), width * 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(line);
    }
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(line);
}

QImage logo(int width, int height, qreal stroke)
{
    return picture(width, height, [&](QPainter& p, const QRectF& r) {
        // The area leaves pad on the top, bottom and left, and two extra strokes on the right for
        // the dot past the trace's end. For logo(100, 36, 2.4), pad is 3.6 and the area spans x
        // from 3.6 to 91.6.
        const qreal pad = stroke * 1.5;
        const QRectF area = r.adjusted(pad, pad, -pad - stroke * 2, -pad);
        ecgTrace(p, area, Qt::white, stroke, true);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The dot is centred one stroke right of the trace's last point, at the same 0.58 height,
        // with a radius of 1.3 strokes.
        p.drawEllipse(QPointF(area.right() + stroke, area.top() + 0.58 * area.height()), stroke * 1.3, stroke * 1.3);
    });
}

QImage icon(int size)
{
    return picture(size, size, [&](QPainter& p, const QRectF& r) {
        // The tile is inset by 1/32 of the size on each side; at 64 that is 2 px, giving a 60 x 60
        // tile with a corner radius of 12.8.
        const QRectF tile = r.adjusted(size / 32.0, size / 32.0, -size / 32.0, -size / 32.0);
        QLinearGradient g(tile.topLeft(), tile.bottomLeft());
        g.setColorAt(0, kBlue);
        g.setColorAt(1, kNavy);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(tile, size * 0.2, size * 0.2);
        // The trace is inset 10% across and 20% down from the tile, with a stroke of size / 16,
        // which is 4 px at size 64.
        ecgTrace(p, tile.adjusted(size * 0.1, size * 0.2, -size * 0.1, -size * 0.2), Qt::white, size / 16.0, false);
    });
}

// Backgrounds of the caption areas: the blue-grey gradient, with the faint
// squares of ECG paper where the picture is not stretched.
QImage backdrop(int width, int height, bool grid)
{
    return picture(width, height, [&](QPainter& p, const QRectF& r) {
        // The grid version runs its gradient diagonally; the plain one runs it left to right, so
        // its colour depends on x only.
        QLinearGradient g(r.topLeft(), grid ? r.bottomRight() : r.topRight());
        g.setColorAt(0, kNavy);
        g.setColorAt(1, kSteel);
        p.fillRect(r, g);
        if (!grid)
            return;
        // Antialiasing is off so that each one-pixel line falls on a whole pixel column or row
        // instead of being smeared across two.
        p.setRenderHint(QPainter::Antialiasing, false);
        // Fine lines every 12 px use alpha 10 and heavier lines every 60 px use alpha 22;
        // multiples of 60 are drawn by both passes. Both loops start at step, so no line is drawn
        // on the left or top edge.
        for (int step : {12, 60}) {
            p.setPen(QPen(QColor(255, 255, 255, step == 12 ? 10 : 22), 1));
            for (int x = step; x < width; x += step)
                p.drawLine(x, 0, x, height);
            for (int y = step; y < height; y += step)
                p.drawLine(0, y, width, y);
        }
    });
}

// Buttons drawn as a filled blue face with white text (states normal,
// hover, pushed).
QImage blueButton(int width, int height, qreal radius)
{
    return strip(3, width, height, [&](QPainter& p, const QRectF& r, int state) {
        // The state index from strip (0 to 2) picks the face for normal, hover and pushed.
        const QColor face[] = {kBlue, kBlueHover, kBluePushed};
        p.setPen(Qt::NoPen);
        p.setBrush(face[state]);
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    });
}

// Buttons drawn light with a border, for dark text.
QImage lightButton(int width, int height)
{
    return strip(3, width, height, [&](QPainter& p, const QRectF& r, int state) {
        const QColor face[] = {kMist, kPale, QColor(0xd3, 0xdf, 0xeb)};
        const QColor edge[] = {kBorder, kBlue, kSteel};
        p.setPen(QPen(edge[state], 1));
        p.setBrush(face[state]);
        // A one-pixel pen centred on a rectangle inset by half a pixel lies exactly on the
        // outermost pixel rows and columns, so the border stays sharp and inside the frame's clip.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    });
}

enum class Glyph { Minimize, Maximize, Close };

// Window buttons of a dark caption: white glyph, light wash on hover, red
// face for close.
QImage captionButton(int width, int height, Glyph glyph, bool round)
{
    return strip(3, width, height, [&](QPainter& p, const QRectF& r, int state) {
        // State 0 draws no face, only the glyph, so the caption's own background shows through.
        if (state > 0) {
            QColor face = state == 1 ? QColor(255, 255, 255, 40) : QColor(255, 255, 255, 22);
            // For Close, red faces replace the white washes in the hover and pushed states.
            if (glyph == Glyph::Close)
                face = state == 1 ? kRed : kRedPushed;
            p.setPen(Qt::NoPen);
            p.setBrush(face);
            const QRectF f = r.adjusted(1, 1, -1, -1);
            if (round)
                p.drawEllipse(f);
            else
                p.drawRoundedRect(f, 3, 3);
        }
        const QPointF c = r.center();
        // h is half the glyph's extent: 10 px across on the square buttons and 9 px on the round
        // one.
        const qreal h = round ? 4.5 : 5;
        p.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        switch (glyph) {
        case Glyph::Minimize:
            // Minimize is a horizontal line half a pixel below centre. Maximize is a 2h-wide
            // square whose top and bottom edges are each pulled in by half a pixel.
            p.drawLine(QPointF(c.x() - h, c.y() + 0.5), QPointF(c.x() + h, c.y() + 0.5));
            break;
        case Glyph::Maximize:
            p.drawRect(QRectF(c.x() - h, c.y() - h + 0.5, 2 * h, 2 * h - 1));
            break;
        case Glyph::Close:
            p.drawLine(QPointF(c.x() - h, c.y() - h), QPointF(c.x() + h, c.y() + h));
            p.drawLine(QPointF(c.x() + h, c.y() - h), QPointF(c.x() - h, c.y() + h));
            break;
        }
    });
}

// Draws the recorder at any size: the corner radius, trace stroke and LED radius all scale with
// body height, so the same code serves the 80 x 40 module in patch and the 50 x 24 one in cradle.
void patchModule(QPainter& p, const QRectF& body)
{
    QLinearGradient g(body.topLeft(), body.bottomLeft());
    g.setColorAt(0, kBlue);
    g.setColorAt(1, kSlate);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(body, body.height() / 4, body.height() / 4);
    // The trace is inset 12% on the left and 20% on the right, which keeps it clear of the LED
    // centred at 90% of the width. It is also inset 30% from the top and 25% from the bottom.
    ecgTrace(p, body.adjusted(body.width() * 0.12, body.height() * 0.3, -body.width() * 0.2, -body.height() * 0.25),
             Qt::white, body.height() / 22, false);
    p.setPen(Qt::NoPen);
    p.setBrush(kLed);
    p.drawEllipse(QPointF(body.right() - body.width() * 0.1, body.top() + body.height() * 0.22), body.height() / 16,
                  body.height() / 16);
}

// The ECG patch: an adhesive pad with two electrodes and the recorder in the
// middle.
QImage patch(int width, int height)
{
    return picture(width, height, [&](QPainter& p, const QRectF& r) {
        // Only the pad's width follows r. Its vertical coordinates are fixed and fit the 88-pixel
        // height that drawAll requests.
        const QRectF pad(6, 14, r.width() - 12, 60);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 28));
        // The soft shadow ellipse is painted before the pad, so the pad covers all of it except
        // the part below its bottom edge.
        p.drawEllipse(QRectF(pad.left() + 10, pad.bottom() - 2, pad.width() - 20, 12));
        p.setPen(QPen(kBorder, 1.5));
        p.setBrush(Qt::white);
        p.drawRoundedRect(pad, 30, 30);
        // The two electrodes are centred 34 px in from each end of the pad, each a ring of radius
        // 16 around a core of radius 6.
        for (qreal x : {pad.left() + 34, pad.right() - 34}) {
            p.setPen(QPen(kLine, 1.5));
            p.setBrush(kPale);
            p.drawEllipse(QPointF(x, pad.center().y()), 16, 16);
            p.setPen(Qt::NoPen);
            p.setBrush(kBorder);
            p.drawEllipse(QPointF(x, pad.center().y()), 6, 6);
        }
        patchModule(p, QRectF(pad.center().x() - 40, pad.top() + 10, 80, 40));
    });
}

// The charging cradle with a patch in it and its USB cable. The top rows stay
// empty: the layout sets a line of text across them.
QImage cradle(int width, int height)
{
    // Every coordinate is absolute and fits the 208 x 136 image; the rectangle argument goes
    // unused.
    return picture(width, height, [&](QPainter& p, const QRectF&) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 32));
        p.drawEllipse(QRectF(14, 120, 176, 12));

        // The cable is drawn before the base, so the base, which spans x 16 to 192 and y 86 to
        // 126, hides the cable's start at (186, 108).
        QPainterPath cable;
        cable.moveTo(186, 108);
        cable.cubicTo(206, 108, 196, 132, 207, 133);
        p.setPen(QPen(kMetal, 4, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        p.drawPath(cable);

        QLinearGradient base(QPointF(0, 86), QPointF(0, 126));
        base.setColorAt(0, kMetal);
        base.setColorAt(1, QColor(0x3b, 0x4f, 0x63));
        p.setPen(Qt::NoPen);
        p.setBrush(base);
        p.drawRoundedRect(QRectF(16, 86, 176, 40), 10, 10);
        // A lighter lip from y 80 to 94 overlaps the top of the base.
        p.setBrush(QColor(0x8a, 0xa0, 0xb5));
        p.drawRoundedRect(QRectF(22, 80, 164, 14), 7, 7);
        p.setBrush(kLed);
        p.drawEllipse(QPointF(36, 110), 3, 3);

        const QRectF pad(40, 54, 128, 32);
        p.setPen(QPen(kBorder, 1.5));
        p.setBrush(Qt::white);
        p.drawRoundedRect(pad, 16, 16);
        patchModule(p, QRectF(pad.center().x() - 25, pad.top() + 4, 50, 24));
    });
}

// Battery gauge, frames 0..3 with one to four bars: the charging animation
// runs through them and the full gauge is frame 3.
QImage power()
{
    // frame + 1 bars are drawn, so frame 3 is the full gauge.
    return strip(4, 40, 18, [](QPainter& p, const QRectF&, int frame) {
        p.setPen(QPen(kMetal, 1.5));
        p.setBrush(Qt::white);
        // The 1.5-pixel outline is centred on this rectangle's edge, so it covers x from 2 to 35
        // and y from 2 to 16.
        p.drawRoundedRect(QRectF(2.75, 2.75, 31.5, 12.5), 2, 2);
        p.setPen(Qt::NoPen);
        p.setBrush(kMetal);
        p.drawRoundedRect(QRectF(34.5, 6.5, 3, 5), 1, 1);
        p.setBrush(kGreen);
        for (int i = 0; i <= frame; ++i)
            p.drawRect(QRectF(5 + i * 7.25, 5, 5.5, 8));
    });
}

QImage roundedTrack(int width, int height)
{
    return picture(width, height, [&](QPainter& p, const QRectF& r) {
        p.setPen(QPen(kLine, 1));
        p.setBrush(kMist);
        // A radius of (height - 1) / 2 equals half the inset rectangle's height, which makes the
        // ends fully round; for a height of 24 it is 11.5.
        const qreal radius = (height - 1) / 2.0;
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    });
}

// List header item, four states (normal, hover, pushed, disabled); the two
// pixels at each edge are the nine-patch margins.
QImage listHeader()
{
    return strip(4, 20, 30, [](QPainter& p, const QRectF& r, int state) {
        const QColor face[] = {Qt::white, kMist, kPale, Qt::white};
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(r, face[state]);
        // The bottom line runs the full width. The right divider runs from y 6 to height - 6,
        // which is 18 of the 30 rows.
        p.fillRect(QRectF(0, r.height() - 1, r.width(), 1), kLine);
        p.fillRect(QRectF(r.width() - 1, 6, 1, r.height() - 12), kLine);
    });
}

// Sort arrows: frame 0 points up, frame 1 down.
QImage sortArrow()
{
    return strip(2, 12, 8, [](QPainter& p, const QRectF&, int frame) {
        QPolygonF t;
        // Frame 0 has its base at y 7 and its apex at 1.5; frame 1 mirrors it, with its base at y
        // 1 and its apex at 6.5.
        if (frame == 0)
            t << QPointF(2, 7) << QPointF(10, 7) << QPointF(6, 1.5);
        else
            t << QPointF(2, 1) << QPointF(10, 1) << QPointF(6, 6.5);
        p.setPen(Qt::NoPen);
        p.setBrush(kMetal);
        p.drawPolygon(t);
    });
}

QImage selectRange()
{
    return picture(10, 10, [](QPainter& p, const QRectF& r) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(r, withAlpha(kBlue, 60));
        p.setPen(kBlue);
        p.setBrush(Qt::NoBrush);
        // With antialiasing off, a QRect outline of 9 x 9 covers pixels 0 through 9, which is the
        // whole 10 x 10 image.
        p.drawRect(QRect(0, 0, 9, 9));
    });
}

// Left tabs of the main window (normal, hover, selected): the selected tab
// takes the page colour and a blue bar at its left edge.
QImage mainTab()
{
    return strip(3, 120, 40, [](QPainter& p, const QRectF& r, int state) {
        p.setRenderHint(QPainter::Antialiasing, false);
        // State 0 draws nothing, so the normal tab is fully transparent.
        if (state == 1)
            p.fillRect(r, QColor(0xdd, 0xe4, 0xeb));
        if (state == 2) {
            p.fillRect(r, QColor(0xe9, 0xe8, 0xe8));
            p.fillRect(QRectF(0, 0, 4, r.height()), kBlue);
        }
    });
}

QImage boxedTab()
{
    return strip(3, 24, 24, [](QPainter& p, const QRectF& r, int state) {
        const QColor face[] = {kMist, kPale, Qt::white};
        const QColor edge[] = {kLine, kBorder, kBlue};
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(edge[state]);
        p.setBrush(face[state]);
        // With the aliased one-pixel pen, the rectangle shrunk by one on the right and bottom
        // outlines pixels 0 to 23 exactly.
        p.drawRect(r.toRect().adjusted(0, 0, -1, -1));
    });
}

QImage etchedLine(int width, int height)
{
    return picture(width, height, [&](QPainter& p, const QRectF& r) {
        p.fillRect(QRectF(0, 0, 1, r.height()), kLine);
        // Column 0 is the dark line and every later column is white; a picture one pixel wide gets
        // only the line.
        if (width > 1)
            p.fillRect(QRectF(1, 0, r.width() - 1, r.height()), Qt::white);
    });
}

// Drop shadow around a white box; its margins (5, 3, 5, 7) are the shadow.
QImage shadow()
{
    return picture(210, 143, [](QPainter& p, const QRectF& r) {
        const QRectF inner = r.adjusted(5, 3, -5, -7);
        p.setPen(Qt::NoPen);
        // Seven layers of alpha 12 are stacked, and layer k grows outward by min(k, 5) at the
        // sides, min(k, 3) at the top and k at the bottom. The shadow is thickest next to the box,
        // at about alpha 73 of 255 where all seven layers overlap, and fades outward. Corner radii
        // grow as 4 + k.
        for (int k = 7; k >= 1; --k) {
            p.setBrush(QColor(0, 0, 0, 12));
            p.drawRoundedRect(inner.adjusted(-std::min(k, 5), -std::min(k, 3), std::min(k, 5), k), 4 + k, 4 + k);
        }
        p.setBrush(Qt::white);
        // The white box is drawn last, on top of the layers' centre.
        p.drawRect(inner);
    });
}

QImage success()
{
    return picture(36, 36, [](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The check mark uses fixed coordinates chosen for the 36-pixel picture.
        p.drawPolyline(QPolygonF() << QPointF(10, 18.5) << QPointF(15.5, 24) << QPointF(26, 13));
    });
}

QImage warning()
{
    return picture(40, 40, [](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAmber);
        p.drawEllipse(r.adjusted(2, 2, -2, -2));
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        // The exclamation bar runs from y 10 to 23, and its dot sits at y 30.
        p.drawLine(QPointF(20, 10), QPointF(20, 23));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(20, 30), 2.5, 2.5);
    });
}

}  // namespace

std::vector<Picture> drawAll()
{
    const QString client = QStringLiteral("client/uires/image/");
    const QString updater = QStringLiteral("updater/res/image/");
    std::vector<Picture> all = {
        {client + "logo.png", logo(100, 36, 2.4)},
        {client + "tab_main.png", mainTab()},
        {client + "device1.png", patch(232, 88)},
        {client + "device2.png", cradle(208, 136)},
        {client + "power.png", power()},
        {client + "progress_frontground.png", solid(8, 14, kBlueHover, kBlue)},
        {client + "progress_background.png", solid(8, 14, QColor(0xdf, 0xe6, 0xed), QColor(0xd3, 0xdc, 0xe5))},
        {client + "progress_bk.png", roundedTrack(300, 24)},
        {client + "lcex_header.png", listHeader()},
        {client + "lcex_header_arrow.png", sortArrow()},
        {client + "lcex_selectrange.png", selectRange()},
        {client + "button.png", lightButton(100, 24)},
        {client + "control_btn.png", blueButton(127, 34, 4)},
        {client + "minimize.png", captionButton(38, 26, Glyph::Minimize, false)},
        {client + "maximize.png", captionButton(38, 26, Glyph::Maximize, false)},
        {client + "close.png", captionButton(38, 26, Glyph::Close, false)},
        {client + "separate.png", etchedLine(2, 120)},
        {client + "tab_left.png", boxedTab()},
        {client + "background.png", backdrop(1000, 700, false)},
        {client + "icon_logo.png", icon(64)},

        {updater + "progress_frontground.png", solid(4, 574, kBlueHover, kBlue)},
        {updater + "progress_background.png", solid(3, 550, QColor(0xe3, 0xe9, 0xef), QColor(0xe3, 0xe9, 0xef))},
        {updater + "shadow.png", shadow()},
        {updater + "button.png", blueButton(116, 40, 5)},
        {updater + "close.png", captionButton(28, 28, Glyph::Close, true)},
        {updater + "separate.png", solid(1, 193, QColor(0xdd, 0xe3, 0xea), QColor(0xdd, 0xe3, 0xea))},
        {updater + "background.png", backdrop(600, 320, true)},
        {updater + "logo.png", logo(249, 90, 5)},
        {updater + "success.png", success()},
        {updater + "warning.png", warning()},
        {updater + "icon_logo.png", icon(64)},
    };
    // Each image leaves premultiplied form for straight ARGB32. Calling on an rvalue lets Qt reuse
    // the buffer when it is not shared.
    for (Picture& p : all)
        p.image = std::move(p.image).convertToFormat(QImage::Format_ARGB32);
    return all;
}

int largestChannelDifference(const QImage& a, const QImage& b)
{
    // -1 signals a size mismatch and cannot be confused with any channel difference, which runs
    // from 0 to 255.
    if (a.size() != b.size())
        return -1;
    // Both images are compared in premultiplied form, so fully transparent pixels compare equal
    // whatever colour they carry, because all their channels are 0.
    const QImage pa = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage pb = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int largest = 0;
    for (int y = 0; y < pa.height(); ++y) {
        const QRgb* la = reinterpret_cast<const QRgb*>(pa.constScanLine(y));
        const QRgb* lb = reinterpret_cast<const QRgb*>(pb.constScanLine(y));
        for (int x = 0; x < pa.width(); ++x) {
            // Each QRgb word is split into its four 8-bit channels, alpha included. A result of 0
            // means every premultiplied pixel matches.
            for (int shift = 0; shift < 32; shift += 8) {
                const int ca = (la[x] >> shift) & 0xff;
                const int cb = (lb[x] >> shift) & 0xff;
                largest = std::max(largest, ca > cb ? ca - cb : cb - ca);
            }
        }
    }
    return largest;
}

}  // namespace artwork
