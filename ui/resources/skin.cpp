/*
 * Draws one state frame of a skin image into a target rectangle. The base class cuts the image
 * into equal frames along one axis and stretches or tiles the chosen frame. SSkinImgFrame
 * overrides Draw to split the frame into nine patches, so its corners keep their size.
 */
#include "ui/resources/skin.h"

#include <algorithm>

namespace SOUI {

// states is raised to at least 1, so FrameSize never divides by zero.
ISkinObj::ISkinObj(QImage image, int states, bool vertical, bool tile)
    : m_image(std::move(image)), m_states(std::max(1, states)), m_vertical(vertical), m_tile(tile)
{}

// Integer division drops leftover pixels: a 100-pixel-wide image with 3 states gives 33-pixel
// frames.
QSize ISkinObj::FrameSize() const
{
    if (m_vertical)
        return QSize(m_image.width(), m_image.height() / m_states);
    return QSize(m_image.width() / m_states, m_image.height());
}

QRect ISkinObj::FrameRect(int state) const
{
    // Out-of-range states are clamped: -1 draws frame 0, and 7 on a 4-state skin draws frame 3.
    const int s = std::clamp(state, 0, m_states - 1);
    const QSize fs = FrameSize();
    return m_vertical ? QRect(0, s * fs.height(), fs.width(), fs.height())
                      : QRect(s * fs.width(), 0, fs.width(), fs.height());
}

void ISkinObj::Draw(QPainter& p, const QRect& rc, int state) const
{
    if (m_image.isNull() || rc.isEmpty())
        return;
    const QRect src = FrameRect(state);
    if (m_tile)
        p.drawTiledPixmap(rc, QPixmap::fromImage(m_image.copy(src)));
    else
        p.drawImage(rc, m_image, src);
}

SSkinImgFrame::SSkinImgFrame(QImage image, int states, bool vertical, bool tile, QMargins margins)
    : ISkinObj(std::move(image), states, vertical, tile), m_margins(margins)
{}

void SSkinImgFrame::Draw(QPainter& p, const QRect& rc, int state) const
{
    if (m_image.isNull() || rc.isEmpty())
        return;
    const QRect src = FrameRect(state);
    const QMargins m = m_margins;
    // Columns and rows of the nine patches in source and target.
    const int sx[4] = {src.left(), src.left() + m.left(), src.right() + 1 - m.right(), src.right() + 1};
    const int sy[4] = {src.top(), src.top() + m.top(), src.bottom() + 1 - m.bottom(), src.bottom() + 1};
    const int dx[4] = {rc.left(), rc.left() + m.left(), rc.right() + 1 - m.right(), rc.right() + 1};
    const int dy[4] = {rc.top(), rc.top() + m.top(), rc.bottom() + 1 - m.bottom(), rc.bottom() + 1};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const QRect s(sx[c], sy[r], sx[c + 1] - sx[c], sy[r + 1] - sy[r]);
            const QRect d(dx[c], dy[r], dx[c + 1] - dx[c], dy[r + 1] - dy[r]);
            // Patches with no area are skipped, as happens when the target is narrower than its
            // two margins together.
            if (s.width() > 0 && s.height() > 0 && d.width() > 0 && d.height() > 0)
                p.drawImage(d, m_image, s);
        }
    }
}

}  // namespace SOUI
