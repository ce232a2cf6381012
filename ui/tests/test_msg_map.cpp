// A window written with the message-map and event-map macros, the way the
// programs' windows are: entries in order, the handled flag, chaining to
// the framework and command events by control name.

#include "test_package.h"

#include "ui/souistd.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

using namespace SOUI;

namespace {

// Falls inside the WM_USER to 0x7FFF range that the map's range handler covers.
constexpr UINT UM_CUSTOM = WM_USER + 140;

class MapHost : public SHostWnd {
public:
    MapHost() : SHostWnd(L"xml_controls") {}

    std::vector<std::string> log;

    // Logs "init" only when WM_INITDIALOG is sent explicitly; creating the host does not log it.
    int OnInitDialog(HWND, LPARAM)
    {
        log.push_back("init");
        return 0;
    }
    void OnClose()
    {
        log.push_back("close");
        // Destroying here is what clears m_hWnd, which the last test waits for before counting
        // "close" once.
        DestroyWindow();
    }
    void OnSize(UINT type, int cx, int cy)
    {
        SetMsgHandled(FALSE);  // the framework lays the window out too
        // During Create this logs type 0 at 500x300, the first entry the test expects.
        log.push_back("size " + std::to_string(type) + " " + std::to_string(cx) + "x" + std::to_string(cy));
    }
    LRESULT OnCustom(UINT msg, WPARAM, LPARAM)
    {
        // Left unhandled so the message goes on down the map to the chained SHostWnd; only
        // UM_CUSTOM is logged, other messages in the range pass silently.
        SetMsgHandled(FALSE);
        if (msg == UM_CUSTOM)
            log.push_back("custom");
        return 0;
    }
    void OnTimer(uintptr_t id)
    {
        // Only timer 10004 is claimed; any other id is marked unhandled and reaches
        // CHAIN_MSG_MAP(SHostWnd), so sending WM_TIMER 7 adds nothing to the log.
        if (id != 10004) {
            SetMsgHandled(FALSE);
            return;
        }
        log.push_back("tick");
    }
    void OnGo() { log.push_back("go"); }
    void OnCloseButton() { log.push_back("btn_close"); }

    // Command events are matched by control name, so btn_go and btn_close must exist in the
    // xml_controls layout.
    EVENT_MAP_BEGIN()
        EVENT_NAME_COMMAND(L"btn_go", OnGo)
        EVENT_NAME_COMMAND(L"btn_close", OnCloseButton)
    EVENT_MAP_END()

    BEGIN_MSG_MAP_EX(MapHost)
        MSG_WM_INITDIALOG(OnInitDialog)
        MSG_WM_CLOSE(OnClose)
        MSG_WM_SIZE(OnSize)
        MESSAGE_RANGE_HANDLER_EX(WM_USER, 0x7FFF, OnCustom)
        MSG_WM_TIMER(OnTimer)
        CHAIN_MSG_MAP(SHostWnd)
        REFLECT_NOTIFICATIONS_EX()
    END_MSG_MAP()
};

}  // namespace

// A dialog declared to the class system under a name of its own.
class NamedDialog : public SHostDialog {
public:
    // The dialog answers to this name while IsClass still accepts every base name up its chain.
    SOUI_CLASS_NAME(NamedDialog, SHostDialog, L"dlgmsgbox")
    NamedDialog() : SHostDialog(L"xml_controls") {}
};

TEST(MessageMap, ClassNamesAnswerForTheClassAndItsBases)
{
    TestPackage pkg;
    NamedDialog dlg;
    EXPECT_STREQ(NamedDialog::GetClassName(), L"dlgmsgbox");
    EXPECT_STREQ(static_cast<SWindow&>(dlg).GetObjectClass(), L"dlgmsgbox");
    EXPECT_TRUE(dlg.IsClass(L"dlgmsgbox"));
    EXPECT_TRUE(dlg.IsClass(L"hostdialog"));
    EXPECT_TRUE(dlg.IsClass(L"hostwnd"));
    EXPECT_TRUE(dlg.IsClass(L"window"));
    EXPECT_FALSE(dlg.IsClass(L"button"));
    EXPECT_EQ(dlg.GetObjectType(), 1);
    SImageButton btn;
    EXPECT_TRUE(btn.IsClass(SButton::GetClassName()));
    EXPECT_FALSE(SButton().IsClass(SImageButton::GetClassName()));
}

TEST(MessageMap, EntriesRunInOrderAndTheFrameworkGetsTheRest)
{
    TestPackage pkg;
    MapHost host;
    ASSERT_NE(host.Create(nullptr), nullptr);
    // Size is the only logged message during Create, so the log starts with that single entry.
    EXPECT_EQ(host.log, std::vector<std::string>{"size 0 500x300"});
    EXPECT_EQ(host.SendMessage(WM_INITDIALOG), 0);
    host.SendMessage(UM_CUSTOM);
    host.SendMessage(WM_TIMER, 10004);
    host.SendMessage(WM_TIMER, 7);  // left to the framework
    EXPECT_EQ(host.log, (std::vector<std::string>{"size 0 500x300", "init", "custom", "tick"}));
    EXPECT_TRUE(host.IsMsgHandled());  // restored after each message

    host.ShowWindow(SW_SHOW);
    // The buttons are clicked in this order, so "go" ends up second to last and "btn_close" last.
    for (const wchar_t* name : {L"btn_go", L"btn_close"}) {
        QWidget* w = host.FindChildByName(name)->Widget();
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    EXPECT_EQ(host.log.back(), "btn_close");
    EXPECT_EQ(host.log[host.log.size() - 2], "go");

    // Posted, not sent, so it runs only when PumpUntil processes events.
    host.PostMessage(WM_CLOSE);
    ASSERT_TRUE(PumpUntil([&] { return host.m_hWnd == nullptr; }));
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "close"), 1);
}
