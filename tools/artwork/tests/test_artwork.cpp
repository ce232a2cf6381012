// The checked-in pictures are exactly what the generator draws today.
#include "tools/artwork/artwork.h"

#include <gtest/gtest.h>

#include <QImage>

#include <string>

namespace {

TEST(Artwork, CheckedInPicturesMatchTheDrawing)
{
    for (const auto& picture : artwork::drawAll()) {
        SCOPED_TRACE(picture.path.toStdString());
        const QImage stored(QStringLiteral(ECG_SOURCE_DIR "/") + picture.path);
        ASSERT_FALSE(stored.isNull()) << "missing or unreadable; run the artwork target";
        EXPECT_EQ(stored.size(), picture.image.size());
        EXPECT_TRUE(stored.convertToFormat(QImage::Format_ARGB32) == picture.image)
            << "differs from the drawing; run the artwork target";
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
