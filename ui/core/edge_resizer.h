#pragma once
// Resizing a frameless host window by its edges: a press within the border
// (the host's "margin") and a drag moves that edge or corner. Works without
// a window manager, as the layer moves and sizes the window itself.

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>

class QWidget;

namespace SOUI {

class EdgeResizer : public QObject {
public:
    EdgeResizer(QWidget* window, QMargins border);
    ~EdgeResizer() override;

protected:
    bool eventFilter(QObject* obj, QEvent* e) override;

private:
    // Bits 1 left, 2 top, 4 right, 8 bottom.
    int EdgesAt(const QPoint& globalPos) const;
    void ShowCursorFor(int edges);

    QWidget* m_window;
    QMargins m_border;
    int m_dragEdges = 0;
    int m_cursorEdges = 0;
    QPoint m_pressGlobal;
    QRect m_startGeometry;
};

}  // namespace SOUI
