/*
 * Builds modal message boxes. SMessageBoxImpl loads the message-box layout, and on WM_INITDIALOG
 * fills in the caption, text, icon and the buttons the type asks for, then grows to fit the text.
 * A command from a button ends the dialog with that button's id. When DoModal gives a negative
 * result, SMessageBox turns to MessageBoxW, a QMessageBox with the same buttons and default texts.
 * ButtonsOf and ButtonTexts serve both paths.
 */
#include "ui/controls/message_box.h"

#include "ui/base/text_util.h"
#include "ui/controls/controls.h"
#include "ui/controls/tab_ctrl.h"
#include "ui/core/host_dialog.h"

#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <map>
#include <vector>

namespace SOUI {
namespace {

std::vector<int> ButtonsOf(UINT type)
{
    // Only the bits under MB_TYPEMASK choose the buttons; MB_OK and any type not listed give a
    // single OK.
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        return {IDOK};
    }
}

// Button texts: the template's <buttonText ok="..." .../>, else these.
std::map<int, QString> ButtonTexts(pugi::xml_node layout)
{
    std::map<int, QString> texts = {{IDOK, "确定"}, {IDCANCEL, "取消"}, {IDABORT, "中止"}, {IDRETRY, "重试"},
                                    {IDYES, "是"},  {IDNO, "否"},       {IDIGNORE, "忽略"}};
    const std::pair<const char*, int> keys[] = {{"ok", IDOK},        {"cancel", IDCANCEL}, {"abort", IDABORT},
                                                {"retry", IDRETRY},  {"yes", IDYES},       {"no", IDNO},
                                                {"ignore", IDIGNORE}};
    // The buttonText child is read first and the layout root second, so a btn_ attribute on the
    // root overrides the child. On the child, a bare key such as ok is read after btn_ok and wins.
    // Bare keys are read only on the child. A null layout, as MessageBoxW passes, finds no
    // attributes and keeps the defaults.
    for (pugi::xml_node n : {layout.child("buttonText"), layout}) {
        for (const auto& [key, id] : keys) {
            if (pugi::xml_attribute a = n.attribute((std::string("btn_") + key).c_str()))
                texts[id] = QString::fromUtf8(a.value());
            if (n != layout) {
                if (pugi::xml_attribute a = n.attribute(key))
                    texts[id] = QString::fromUtf8(a.value());
            }
        }
    }
    return texts;
}

class SMessageBoxImpl : public SHostDialog {
public:
    SMessageBoxImpl(const QString& text, const QString& caption, UINT type)
        : SHostDialog(L"LAYOUT:XML_MESSAGEBOX"), m_text(text), m_caption(caption), m_type(type)
    {}

    BOOL ProcessWindowMessage(HWND, UINT msg, WPARAM, LPARAM, LRESULT& result, DWORD) override
    {
        // Fill runs only on WM_INITDIALOG; every other message returns FALSE, unhandled here.
        if (msg != WM_INITDIALOG)
            return FALSE;
        Fill();
        result = 0;
        return TRUE;
    }

    BOOL _HandleEvent(EventArgs* e) override
    {
        // A command whose sender id lies from IDOK to IDNO ends the modal loop with that id as the
        // result. This is how the ids set on the buttons in Fill come back to SMessageBox.
        if (e->GetID() == EVT_CMD && e->idFrom >= IDOK && e->idFrom <= IDNO) {
            EndDialog(e->idFrom);
            return TRUE;
        }
        return FALSE;
    }

private:
    void Fill()
    {
        m_widget->setWindowTitle(m_caption);
        if (SWindow* t = FindChildByName(L"msgtitle"))
            t->SetWindowText(m_caption.toStdWString().c_str());
        SWindow* textWnd = FindChildByName(L"msgtext");
        if (textWnd)
            textWnd->SetWindowText(m_text.toStdWString().c_str());
        ChooseIcon();
        const std::vector<int> ids = ButtonsOf(m_type);
        const std::map<int, QString> texts = ButtonTexts(LayoutNode());
        if (auto* tab = FindChildByName2<STabCtrl>(L"btnSwitch")) {
            // The page of btnSwitch is picked by button count: one button shows page 0, two show
            // page 1, three show page 2. If the tab lacks that page, SetCurSel fails and the page
            // already current gets the buttons.
            tab->SetCurSel(static_cast<int>(ids.size()) - 1);
            static const wchar_t* const names[] = {L"button1st", L"button2nd", L"button3rd"};
            if (STabPage* page = tab->GetPage(tab->GetCurSel())) {
                // Buttons take ids in ButtonsOf order, so for MB_YESNOCANCEL button1st becomes
                // IDYES and button3rd IDCANCEL. A button missing from the page is skipped.
                // texts.at finds every id, because ButtonTexts starts with an entry for each id
                // ButtonsOf returns.
                for (size_t i = 0; i < ids.size(); ++i) {
                    if (SWindow* b = page->FindChildByName(names[i])) {
                        b->SetID(ids[i]);
                        b->SetWindowText(texts.at(ids[i]).toStdWString().c_str());
                    }
                }
            }
        }
        FitToText(textWnd);
        RequestRelayout();
    }

    void ChooseIcon()
    {
        auto* icon = FindChildByName2<SImageWnd>(L"msgicon");
        if (!icon)
            return;
        const wchar_t* picture = nullptr;
        switch (m_type & MB_ICONMASK) {
        case MB_ICONQUESTION:
            picture = L"img_icon_question";
            break;
        case MB_ICONEXCLAMATION:
        case MB_ICONHAND:
            picture = L"img_icon_exclamation";
            break;
        case MB_ICONASTERISK:
            picture = L"img_icon_information";
            break;
        default:
            break;
        }
        // msgicon copies the skin and frame of another image window of the layout, named by the
        // icon kind. With no icon bits, or no such window with a skin, it keeps what the layout
        // gave it.
        auto* src = picture ? FindChildByName2<SImageWnd>(picture) : nullptr;
        if (src && src->GetSkin())
            icon->SetSkin(src->GetSkin(), src->GetFrame());
    }

    // The box grows with its text, down to the template's minimum size.
    void FitToText(SWindow* textWnd)
    {
        if (!textWnd)
            return;
        const QSize want = textWnd->GetDesiredSize();
        const QSize have = textWnd->Widget()->size();
        // The box only grows. Text wanting 300x80 in a 200x60 window adds 100x20, so a 400x200 box
        // becomes 500x220; text that fits adds nothing. expandedTo then holds the result to at
        // least the widget's minimum size.
        const QSize grow(std::max(0, want.width() - have.width()), std::max(0, want.height() - have.height()));
        m_widget->resize((m_widget->size() + grow).expandedTo(m_widget->minimumSize()));
    }

    QString m_text;
    QString m_caption;
    UINT m_type;
};

}  // namespace

int SMessageBox(HWND hOwner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    SMessageBoxImpl box(ToQt(text), ToQt(caption), type);
    const intptr_t r = box.DoModal(hOwner);
    // A negative DoModal result falls back to the plain Qt box with the same arguments.
    if (r >= 0)
        return static_cast<int>(r);
    return MessageBoxW(hOwner, text, caption, type);
}

}  // namespace SOUI

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type)
{
    QMessageBox box;
    box.setWindowTitle(SOUI::ToQt(caption));
    box.setText(SOUI::ToQt(text));
    const std::pair<int, QMessageBox::StandardButton> map[] = {
        {IDOK, QMessageBox::Ok},       {IDCANCEL, QMessageBox::Cancel}, {IDABORT, QMessageBox::Abort},
        {IDRETRY, QMessageBox::Retry}, {IDIGNORE, QMessageBox::Ignore}, {IDYES, QMessageBox::Yes},
        {IDNO, QMessageBox::No}};
    QMessageBox::StandardButtons buttons;
    // Each id from ButtonsOf becomes its Qt standard button through map, so the Qt box offers the
    // same buttons as the layout's box.
    for (int id : SOUI::ButtonsOf(type)) {
        for (const auto& [mid, sb] : map) {
            if (mid == id)
                buttons |= sb;
        }
    }
    box.setStandardButtons(buttons);
    // The same Chinese texts as the package's boxes.
    const std::map<int, QString> texts = SOUI::ButtonTexts(pugi::xml_node());
    for (const auto& [mid, sb] : map) {
        // box.button gives null for standard buttons not on the box, so only the shown buttons get
        // texts.
        if (QAbstractButton* b = box.button(sb))
            b->setText(texts.at(mid));
    }
    // exec returns the standard button pressed, which map turns back into its id; any other result
    // falls to the type-based answer below.
    const int chosen = box.exec();
    for (const auto& [mid, sb] : map) {
        if (sb == chosen)
            return mid;
    }
    return (type & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL;
}
