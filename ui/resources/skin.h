#pragma once
// Skins: pictures cut into state frames. An image list stretches a whole
// frame; an image frame keeps its margins and stretches only the middle
// (nine-patch). Frames sit side by side unless the skin is vertical.

#include <QImage>
#include <QMargins>
#include <QPainter>
#include <QRect>
#include <QSize>

#include <memory>

namespace SOUI {

class ISkinObj {
public:
    ISkinObj(QImage image, int states, bool vertical, bool tile);
    virtual ~ISkinObj() = default;

    int States() const { return m_states; }
    QSize FrameSize() const;
    // A state beyond the last frame draws the last frame.
    virtual void Draw(QPainter& p, const QRect& rc, int state) const;

protected:
    QRect FrameRect(int state) const;

    QImage m_image;
    int m_states;
    bool m_vertical;
    bool m_tile;
};

class SSkinImgList : public ISkinObj {
public:
    using ISkinObj::ISkinObj;
};

class SSkinImgFrame : public ISkinObj {
public:
    SSkinImgFrame(QImage image, int states, bool vertical, bool tile, QMargins margins);
    void Draw(QPainter& p, const QRect& rc, int state) const override;

private:
    QMargins m_margins;
};

using SkinPtr = std::shared_ptr<ISkinObj>;

}  // namespace SOUI
