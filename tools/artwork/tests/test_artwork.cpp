// The checked-in pictures are what the generator draws today.
#include "tools/artwork/artwork.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <string>

namespace {

// QPainter's anti-aliasing takes other code paths on other processors, so the
// same drawing can come out a level or two apart in a few edge pixels. A real
// change to the drawing, even a shape moved by one pixel, changes its edges by
// tens of levels: a few levels of tolerance tell the two apart.
constexpr int kTolerance = 4;

QImage Shifted(const QImage& image, int dx, int dy)
{
    QImage moved(image.size(), QImage::Format_ARGB32_Premultiplied);
    moved.fill(Qt::transparent);
    QPainter p(&moved);
    p.drawImage(dx, dy, image);
    return moved;
}

TEST(Artwork, CheckedInPicturesMatchTheDrawing)
{
    for (const auto& picture : artwork::drawAll()) {
        SCOPED_TRACE(picture.path.toStdString());
        const QImage stored(QStringLiteral(ECG_SOURCE_DIR "/") + picture.path);
        ASSERT_FALSE(stored.isNull()) << "missing or unreadable; run the artwork target";
        EXPECT_EQ(stored.size(), picture.image.size());
        const int difference = artwork::largestChannelDifference(stored, picture.image);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, kTolerance) << "differs from the drawing; run the artwork target";
    }
}

TEST(Artwork, ComparisonToleratesRoundingButNotAMovedShape)
{
    QImage disc(40, 40, QImage::Format_ARGB32_Premultiplied);
    const auto draw = [&disc](qreal x, int alpha) {
        disc.fill(Qt::transparent);
        QPainter p(&disc);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x4a, 0x78, 0xa8, alpha));
        p.drawEllipse(QRectF(x, 10, 17.5, 17.5));
        p.end();
        return disc.copy();
    };
    const QImage base = draw(10, 255);
    EXPECT_EQ(artwork::largestChannelDifference(base, base), 0);
    EXPECT_GT(artwork::largestChannelDifference(base, draw(11, 255)), kTolerance);
    EXPECT_LE(artwork::largestChannelDifference(base, draw(10.01, 255)), kTolerance);
    // Premultiplied comparison: a faint change of a faint colour stays faint.
    EXPECT_LE(artwork::largestChannelDifference(draw(10, 8), draw(10, 9)), kTolerance);
    EXPECT_EQ(artwork::largestChannelDifference(base, QImage(41, 40, QImage::Format_ARGB32)), -1);

    // Every real picture moved by one pixel, as a changed drawing would be.
    for (const auto& picture : artwork::drawAll()) {
        SCOPED_TRACE(picture.path.toStdString());
        const int moved = std::max(artwork::largestChannelDifference(picture.image, Shifted(picture.image, 1, 0)),
                                   artwork::largestChannelDifference(picture.image, Shifted(picture.image, 0, 1)));
        EXPECT_GT(moved, kTolerance);
    }
}

TEST(Artwork, PathsAreDistinct)
{
    const auto all = artwork::drawAll();
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j)
            EXPECT_NE(all[i].path, all[j].path);
}

}  // namespace
