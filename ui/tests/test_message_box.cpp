// Message boxes from the package's template: the buttons the type asks for,
// their texts, and the answer of the button pressed.

#include "test_package.h"

#include "ui/core/swidget.h"
#include "ui/souistd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace SOUI;

namespace {

// The shown control of that name in the open box, or null.
QWidget* ShownControl(const QString& name)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        for (QWidget* w : top->findChildren<QWidget*>(name)) {
            if (w->isVisible())
                return w;
        }
    }
    // The first visible match is returned, scanning top-level windows in the order Qt lists them;
    // hidden windows and hidden children never count, so a control that exists but is not shown is
    // not found.
    return nullptr;
}

// What RunBox read from the box before pressing: the texts of the shown buttons in first, second,
// third order, and the message and title texts.
struct BoxSeen {
    QStringList buttons;
    QString text;
    QString title;
};

// Runs a box and presses `press` once it is up; records what it showed.
int RunBox(UINT type, const QString& press, BoxSeen* seen)
{
    // SMessageBox runs its own loop until a button answers, so the checks are queued as a
    // zero-delay timer that fires inside that loop.
    QTimer::singleShot(0, [=] {
        PumpUntil([&] { return ShownControl(press) != nullptr; });
        // Only shown buttons are recorded, so for MB_OK only button1st contributes and
        // seen->buttons holds one text.
        for (const char* n : {"button1st", "button2nd", "button3rd"}) {
            if (QWidget* b = ShownControl(n)) {
                // The Qt widget is cast to SWidget to reach its owning SWindow, whose window text
                // is the button's label.
                SWindow* w = static_cast<SWidget*>(b)->Owner();
                seen->buttons << QString::fromStdWString(w->GetWindowText());
            }
        }
        if (QWidget* t = ShownControl("msgtext"))
            seen->text = QString::fromStdWString(static_cast<SWidget*>(t)->Owner()->GetWindowText());
        if (QWidget* t = ShownControl("msgtitle"))
            seen->title = QString::fromStdWString(static_cast<SWidget*>(t)->Owner()->GetWindowText());
        if (QWidget* b = ShownControl(press))
            QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    });
    return SMessageBox(nullptr, L"检查到本机时间与网络服务器时间相差较大", L"温馨提示", type);
}

}  // namespace

TEST(MessageBox, AnswersOfTheButtonsPressed)
{
    TestPackage pkg;
    // Each row gives the box type, the control to press, the expected answer and the expected
    // button texts; the last row presses msg_close on a box with no cancel button and still
    // expects IDCANCEL.
    const struct {
        UINT type;
        const char* press;
        int answer;
        QStringList buttons;
    } cases[] = {
        {MB_OK, "button1st", IDOK, {"确定"}},
        {MB_YESNO, "button1st", IDYES, {"是", "否"}},
        {MB_YESNO, "button2nd", IDNO, {"是", "否"}},
        {MB_OKCANCEL, "button2nd", IDCANCEL, {"确定", "取消"}},
        {MB_YESNOCANCEL, "button3rd", IDCANCEL, {"是", "否", "取消"}},
        {MB_YESNO, "msg_close", IDCANCEL, {"是", "否"}},
    };
    for (const auto& c : cases) {
        // A fresh BoxSeen per case keeps button texts from piling up across boxes.
        BoxSeen seen;
        EXPECT_EQ(RunBox(c.type, c.press, &seen), c.answer) << c.press;
        EXPECT_EQ(seen.buttons, c.buttons);
        EXPECT_EQ(seen.text, QString("检查到本机时间与网络服务器时间相差较大"));
        EXPECT_EQ(seen.title, QString("温馨提示"));
    }
}

TEST(MessageBox, ClosingTheBoxAnswersCancel)
{
    TestPackage pkg;
    // Closing the window that holds msgtext, rather than pressing any button, is what must answer
    // IDCANCEL.
    QTimer::singleShot(0, [] {
        PumpUntil([] { return ShownControl("msgtext") != nullptr; });
        if (QWidget* t = ShownControl("msgtext"))
            t->window()->close();
    });
    EXPECT_EQ(SMessageBox(nullptr, L"文字", L"温馨提示", MB_YESNO), IDCANCEL);
}
