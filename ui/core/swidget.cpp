/*
 * Forwards a control's Qt widget events to its owning SWindow. Painting gets a painter with smooth
 * pixmap scaling and text antialiasing, and mouse, hover and resize events go to the matching On*
 * methods. Each handler checks the owner first, because Detach clears it while the control is
 * being destroyed.
 */
#include "ui/core/swidget.h"

#include "ui/core/swindow.h"

#include <QMouseEvent>
#include <QPainter>

namespace SOUI {

SWidget::SWidget(SWindow* owner, QWidget* parent) : QWidget(parent), m_owner(owner) { setMouseTracking(true); }

void SWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (m_owner)
        m_owner->OnPaint(p);
}

void SWidget::mousePressEvent(QMouseEvent* e)
{
    // The event is ignored first, so Qt passes the press on to the parent widget unless the owner
    // accepts it.
    e->ignore();
    if (m_owner)
        m_owner->OnMousePress(e);
}

void SWidget::mouseReleaseEvent(QMouseEvent* e)
{
    e->ignore();
    if (m_owner)
        m_owner->OnMouseRelease(e);
}

void SWidget::mouseMoveEvent(QMouseEvent* e)
{
    e->ignore();
    if (m_owner)
        m_owner->OnMouseMove(e);
}

void SWidget::mouseDoubleClickEvent(QMouseEvent* e)
{
    e->ignore();
    if (m_owner)
        m_owner->OnMouseDoubleClick(e);
}

void SWidget::enterEvent(QEnterEvent*)
{
    if (m_owner)
        m_owner->OnMouseEnter();
}

void SWidget::leaveEvent(QEvent*)
{
    if (m_owner)
        m_owner->OnMouseLeave();
}

void SWidget::resizeEvent(QResizeEvent*)
{
    if (m_owner)
        m_owner->OnResized();
}

}  // namespace SOUI
