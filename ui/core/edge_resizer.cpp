/*
 * Lets a frameless top-level widget be resized from its edges by filtering every mouse event of
 * the application. A left press inside the border band records the edges it hit, the global press
 * point and the window geometry; each later move rebuilds the geometry from those three, and the
 * release ends the drag. A move with no drag running only switches an override cursor to match the
 * edges under the pointer.
 */
#include "ui/core/edge_resizer.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace SOUI {

namespace {
// Bit flags joined with |, so a corner such as top-left is kLeft|kTop, which is 3.
enum { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };
}

EdgeResizer::EdgeResizer(QWidget* window, QMargins border) : QObject(window), m_window(window), m_border(border)
{
    // Filtering at application level also sees the mouse events of child widgets, so a press on a
    // control lying in the border band still starts a resize.
    qApp->installEventFilter(this);
}

// Pops any override cursor this object still has pushed.
EdgeResizer::~EdgeResizer() { ShowCursorFor(0); }

int EdgesAt(const QRect& r, const QMargins& b, const QPoint& p);

int EdgeResizer::EdgesAt(const QPoint& globalPos) const
{
    const QPoint p = m_window->mapFromGlobal(globalPos);
    const QRect r = m_window->rect();
    if (!r.contains(p))
        return 0;
    // Example: with a border of 4 and a width of 200, x from 0 to 3 sets kLeft and x from 196 to
    // 199 sets kRight.
    int edges = 0;
    if (p.x() < m_border.left())
        edges |= kLeft;
    if (p.x() >= r.width() - m_border.right())
        edges |= kRight;
    if (p.y() < m_border.top())
        edges |= kTop;
    if (p.y() >= r.height() - m_border.bottom())
        edges |= kBottom;
    return edges;
}

void EdgeResizer::ShowCursorFor(int edges)
{
    if (edges == m_cursorEdges)
        return;
    // At most one override cursor is pushed at a time, because the previous one is popped before
    // the next is pushed.
    if (m_cursorEdges)
        QApplication::restoreOverrideCursor();
    m_cursorEdges = edges;
    if (!edges)
        return;
    Qt::CursorShape shape = Qt::SizeAllCursor;
    // The corner pairs top-left and bottom-right share the FDiag cursor, and the other two corners
    // use BDiag.
    if (edges == kLeft || edges == kRight)
        shape = Qt::SizeHorCursor;
    else if (edges == kTop || edges == kBottom)
        shape = Qt::SizeVerCursor;
    else if (edges == (kLeft | kTop) || edges == (kRight | kBottom))
        shape = Qt::SizeFDiagCursor;
    else
        shape = Qt::SizeBDiagCursor;
    QApplication::setOverrideCursor(shape);
}

bool EdgeResizer::eventFilter(QObject* obj, QEvent* e)
{
    const QEvent::Type t = e->type();
    if (t != QEvent::MouseMove && t != QEvent::MouseButtonPress && t != QEvent::MouseButtonRelease)
        return false;
    auto* w = qobject_cast<QWidget*>(obj);
    // Only events on widgets of this window are handled, and a maximized window is never resized.
    if (!w || w->window() != m_window || m_window->isMaximized())
        return false;
    auto* me = static_cast<QMouseEvent*>(e);
    const QPoint g = me->globalPosition().toPoint();
    if (t == QEvent::MouseButtonPress && me->button() == Qt::LeftButton) {
        m_dragEdges = EdgesAt(g);
        m_pressGlobal = g;
        m_startGeometry = m_window->geometry();
        // The press is swallowed only when it hit the border, so presses anywhere else still reach
        // the controls.
        return m_dragEdges != 0;
    }
    if (t == QEvent::MouseButtonRelease && m_dragEdges) {
        m_dragEdges = 0;
        return true;
    }
    if (t == QEvent::MouseMove && m_dragEdges) {
        // The offset from the press point is applied to the geometry saved at the press rather
        // than added up move by move, so clamping on one move has no effect on the next.
        const QPoint d = g - m_pressGlobal;
        QRect r = m_startGeometry;
        // Whatever the widget's own minimum, the window stays at least one pixel larger than both
        // borders together; with a border of 4 on each side that is 9 by 9.
        const QSize min = m_window->minimumSize().expandedTo(
            QSize(m_border.left() + m_border.right() + 1, m_border.top() + m_border.bottom() + 1));
        if (m_dragEdges & kLeft)
            r.setLeft(std::min(r.left() + d.x(), r.right() - min.width() + 1));
        if (m_dragEdges & kRight)
            r.setRight(std::max(r.right() + d.x(), r.left() + min.width() - 1));
        if (m_dragEdges & kTop)
            r.setTop(std::min(r.top() + d.y(), r.bottom() - min.height() + 1));
        if (m_dragEdges & kBottom)
            r.setBottom(std::max(r.bottom() + d.y(), r.top() + min.height() - 1));
        m_window->setGeometry(r);
        return true;
    }
    if (t == QEvent::MouseMove)
        ShowCursorFor(EdgesAt(g));
    return false;
}

}  // namespace SOUI
