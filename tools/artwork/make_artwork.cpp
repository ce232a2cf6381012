// Writes the programs' UI pictures below a repository root:
//   make_artwork <repository root>
#include "tools/artwork/artwork.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv)
{
    // Exit status 2 means wrong usage, 1 a picture that could not be written, 0 success.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_artwork <repository root>\n");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    int written = 0;
    for (const auto& picture : artwork::drawAll()) {
        const QString file = root.filePath(picture.path);
        // Creates any missing directories of the relative path, e.g. client/uires/image; a failure
        // here shows up as a failed save.
        QDir().mkpath(QFileInfo(file).path());
        // Stops at the first failed save; pictures written before it stay.
        if (!picture.image.save(file, "PNG")) {
            std::fprintf(stderr, "make_artwork: cannot write %s\n", qPrintable(file));
            return 1;
        }
        ++written;
    }
    std::printf("make_artwork: %d pictures written below %s\n", written, argv[1]);
    return 0;
}
