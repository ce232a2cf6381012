#pragma once
// The Qt widget behind a control: it forwards painting, mouse input and
// size changes to its SWindow (layer-internal).

#include <QWidget>

namespace SOUI {

class SWindow;

class SWidget : public QWidget {
public:
    explicit SWidget(SWindow* owner, QWidget* parent = nullptr);
    SWindow* Owner() const { return m_owner; }
    // The control is going away: forward nothing more.
    void Detach() { m_owner = nullptr; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    SWindow* m_owner;
};

}  // namespace SOUI
