#pragma once

#include <QImage>
#include <QString>

#include <vector>

namespace artwork {

// One picture of the programs' UI packages. `path` is relative to the
// repository root, e.g. "client/uires/image/logo.png".
struct Picture {
    QString path;
    QImage image;
};

// Draws every picture of the client's uires/ and the updater's res/.
// Pure: no files are touched, and the same pixels come out on every call,
// so the checked-in PNG files can be compared with a fresh drawing.
std::vector<Picture> drawAll();

// The largest difference between two pictures, in levels of 0..255, over the
// four channels of their premultiplied pixels; -1 when their sizes differ.
// Premultiplied, because a rounding step in a nearly transparent pixel would
// otherwise show up as a large step in its colour.
int largestChannelDifference(const QImage& a, const QImage& b);

}  // namespace artwork
