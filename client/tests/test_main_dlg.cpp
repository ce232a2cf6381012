// The main window on the client's real layout: the order of its
// initialisation, its message map (the client's own messages, the timer,
// the tray icon, sizes and commands), the caption buttons and closing.

#include "window_env.h"

#include "client/gui/main_dlg.h"
#include "ui/base/message_bus.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using namespace SOUI;
using client_test::FindLine;
using client_test::LogLines;
using client_test::LogLinesSince;
using client_test::PumpUntil;

namespace {

// The main window, with the system commands that reach its message map
// written down.
struct SysCommandRecordingDlg : CMainDlg {
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwMsgMapID = 0) override
    {
        if (uMsg == WM_SYSCOMMAND)
            sysCommands.push_back(wParam & 0xFFF0);
        return CMainDlg::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);
    }
    std::vector<WPARAM> sysCommands;
};

// A created and initialised main window; closed at the end if still open.
struct OpenMainDlg {
    OpenMainDlg()
    {
        mark = LogLines().size();
        created = dlg.Create(nullptr, 0, 0, 0, 0) != nullptr;
        if (created) {
            dlg.SendMessage(WM_INITDIALOG, 0, 0);
            dlg.ShowWindow(SW_SHOWNORMAL);
        }
    }
    ~OpenMainDlg()
    {
        if (dlg.IsWindow())
            dlg.SendMessage(WM_CLOSE);
    }
    bool Visible(const wchar_t* name) const
    {
        SWindow* w = dlg.FindChildByName(name);
        return w && w->IsVisible();
    }
    std::wstring Text(const wchar_t* name) const
    {
        SWindow* w = dlg.FindChildByName(name);
        return w ? w->GetWindowText().c_str() : L"<missing>";
    }
    int CountSince(const std::string& text) const
    {
        int n = 0;
        for (const std::string& line : LogLinesSince(mark))
            n += line.find(text) != std::string::npos;
        return n;
    }
    SysCommandRecordingDlg dlg;
    size_t mark = 0;
    bool created = false;
};

const char kStateLine[] = "sdk 动态库当前状态获取接口 PatchDll_GetState() ret";

}  // namespace

TEST(MainWindow, InitialisationBringsTheClientUpInOrder)
{
    const size_t mark = LogLines().size();
    CMainDlg dlg;
    ASSERT_NE(dlg.Create(nullptr, 0, 0, 0, 0), nullptr) << dlg.GetLoadError().toStdString();

    // A size message before initialisation leaves the caption buttons alone.
    dlg.SendMessage(WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(1000, 700));
    EXPECT_TRUE(dlg.FindChildByName(L"btn_max")->IsVisible());
    EXPECT_FALSE(dlg.FindChildByName(L"btn_restore")->IsVisible());
    EXPECT_EQ(dlg.TrayIcon().Data().cbSize, 0u);
    EXPECT_EQ(dlg.Adapter(), nullptr);

    EXPECT_EQ(dlg.SendMessage(WM_INITDIALOG, 0, 0), 0);

    const NOTIFYICONDATAW& tray = dlg.TrayIcon().Data();
    EXPECT_EQ(tray.cbSize, kNotifyIconDataSize);
    EXPECT_EQ(tray.hWnd, dlg.m_hWnd);
    EXPECT_EQ(tray.uID, 100u);
    EXPECT_EQ(tray.uCallbackMessage, UM_TRAY_NOTIFY);
    EXPECT_NE(tray.hIcon, nullptr);
    EXPECT_STREQ(tray.szTip, L"Soui 托盘演示");
    EXPECT_NE(dlg.Adapter(), nullptr);
    EXPECT_EQ(g_hMainWnd, dlg.m_hWnd);
    EXPECT_FALSE(dlg.FindChildByName(L"power_animateimg")->IsVisible());
    EXPECT_TRUE(dlg.FindChildByName(L"power_img")->IsVisible());
    // No port is listed: the first search changes no panel.
    EXPECT_TRUE(dlg.FindChildByName(L"panel_setting")->IsVisible());
    EXPECT_FALSE(dlg.FindChildByName(L"panel_show")->IsVisible());

    // Library, first device check, list: in this order.
    const std::vector<std::string> lines = LogLinesSince(mark);
    const int init = FindLine(lines, "sdk 初始化 PatchDll_Init ret:0");
    const int poll = FindLine(lines, std::string(kStateLine) + "0");
    const int scan = FindLine(lines, "GetFile() 遍历目录获取文件");
    const int list = FindLine(lines, "CMainDlg::AddFileToList() 将BinData中的文件添加到列表中 获取文件数量 cout:");
    ASSERT_GE(init, 0);
    EXPECT_LT(init, poll);
    EXPECT_LT(poll, scan);
    EXPECT_LT(scan, list);

    // The 1000 ms timer polls again: it runs, and its tick, fired here
    // rather than waited for, polls.
    EXPECT_EQ(TimerPeriod(dlg.m_hWnd, TIMER_DEVICE_STATE), 1000u);
    const size_t afterInit = LogLines().size();
    dlg.SendMessage(WM_TIMER, TIMER_DEVICE_STATE, 0);
    EXPECT_GE(FindLine(LogLinesSince(afterInit), kStateLine), 0);

    // Closing takes the device library down and ends the window.
    const size_t beforeClose = LogLines().size();
    dlg.SendMessage(WM_CLOSE);
    EXPECT_FALSE(dlg.IsWindow());
    const std::vector<std::string> closing = LogLinesSince(beforeClose);
    const int closed = FindLine(closing, "sdk 关闭串口接口 PatchDll_CloseComPort() ret:0");
    const int released = FindLine(closing, "sdk 动态库资源释放接口 PatchDll_Release() ret:0");
    ASSERT_GE(closed, 0);
    EXPECT_LT(closed, released);
    EXPECT_TRUE(dlg.Device().ComPort().empty());
}

TEST(MainWindow, NamedControlsGetTheirFixedIds)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    const struct {
        const wchar_t* name;
        int id;
    } cases[] = {{L"btn_close", 65536},    {L"btn_restore", 65538}, {L"btn_contorl", 65551},      {L"mclv_test", 65552},
                 {L"power_animateimg", 2}, {L"text_sn", 65542},     {L"read_file_process", 65550}};
    for (const auto& c : cases) {
        SWindow* control = w.dlg.FindChildByName(c.name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->GetID(), c.id);
        EXPECT_EQ(SApplication::getSingleton().Str2ID(c.name), c.id);
    }
    // The table is searched by halves: its first and last names and the
    // ones whose order differs from a case-blind order are found.
    EXPECT_EQ(SApplication::getSingleton().Str2ID(L"btnSwitch"), 65575);
    EXPECT_EQ(SApplication::getSingleton().Str2ID(L"txt_vendor_id"), 65558);
    EXPECT_EQ(SApplication::getSingleton().Str2ID(L"button1st"), 65576);
    EXPECT_EQ(SApplication::getSingleton().Str2ID(L"btn_control"), 0);
}

TEST(MainWindow, TimerAndUploadRequestMessages)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    const int polls = w.CountSince(kStateLine);
    w.dlg.SendMessage(WM_TIMER, TIMER_DEVICE_STATE, 0);
    EXPECT_EQ(w.CountSince(kStateLine), polls + 1);
    // Another timer id is left to the framework.
    w.dlg.SendMessage(WM_TIMER, TIMER_DEVICE_STATE + 1, 0);
    EXPECT_EQ(w.CountSince(kStateLine), polls + 1);

    // The recording key travels as low and high halves and is joined again;
    // no row has it, so the request is dropped.
    const int64_t key = 209912312359LL;
    ASSERT_GT(key >> 32, 0);
    ASSERT_TRUE(::PostMessageW(w.dlg.m_hWnd, UM_LIST_UPLOAD, static_cast<WPARAM>(key & 0xFFFFFFFF),
                               static_cast<LPARAM>(key >> 32)));
    EXPECT_TRUE(PumpUntil([&] { return w.CountSince("list通知 点击上传wp:209912312359") == 1; }));
    EXPECT_TRUE(PumpUntil([&] { return w.CountSince("CMainDlg::SendDataToOSS() 发送文件到oss UploadItem:-1") == 1; }));
}

TEST(MainWindow, TrayClicksAndSecondStartShowAndHide)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    ASSERT_TRUE(w.dlg.IsWindowVisible());

    // This platform has no tray, so the icon could not be added: the
    // minimise button minimises, and the window gets a taskbar button to
    // come back from.
    ASSERT_FALSE(w.dlg.TrayShown());
    EXPECT_FALSE(w.dlg.TopWidget()->windowFlags().testFlag(Qt::Tool));
    EXPECT_GE(w.CountSince("no system tray: the minimise button minimises instead of hiding"), 1);
    w.dlg.FindChildByName(L"btn_min")->FireCommand();
    EXPECT_TRUE(w.dlg.IsWindowVisible());
    EXPECT_TRUE(w.dlg.IsIconic());

    // A second start's request shows it topmost, no longer minimised.
    ASSERT_TRUE(::PostMessageW(w.dlg.m_hWnd, UM_ACTIVATE_INSTANCE, 0, 0));
    EXPECT_TRUE(PumpUntil([&] { return !w.dlg.IsIconic(); }));
    EXPECT_TRUE(w.dlg.IsWindowVisible());
    EXPECT_TRUE(w.dlg.IsTopmost());

    // A left click on the icon hides it and takes the topmost state away;
    // the next one shows it topmost again.
    EXPECT_EQ(w.dlg.SendMessage(UM_TRAY_NOTIFY, 100, WM_LBUTTONDOWN), 0);
    EXPECT_FALSE(w.dlg.IsWindowVisible());
    EXPECT_FALSE(w.dlg.IsTopmost());
    w.dlg.SendMessage(UM_TRAY_NOTIFY, 100, WM_LBUTTONDOWN);
    EXPECT_TRUE(w.dlg.IsWindowVisible());
    EXPECT_TRUE(w.dlg.IsTopmost());
    // Other mouse messages change nothing.
    w.dlg.SendMessage(UM_TRAY_NOTIFY, 100, WM_MOUSEMOVE);
    EXPECT_TRUE(w.dlg.IsWindowVisible());
}

TEST(MainWindow, SizeSwapsMaximiseAndRestore)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    struct {
        WPARAM type;
        bool maxShown;
    } steps[] = {{SIZE_MAXIMIZED, false}, {SIZE_MINIMIZED, false}, {SIZE_RESTORED, true}, {SIZE_MINIMIZED, true}};
    for (const auto& s : steps) {
        w.dlg.SendMessage(WM_SIZE, s.type, MAKELPARAM(800, 600));
        EXPECT_EQ(w.Visible(L"btn_max"), s.maxShown) << s.type;
        EXPECT_EQ(w.Visible(L"btn_restore"), !s.maxShown) << s.type;
    }
}

TEST(MainWindow, MaximiseAndRestoreButtonsSendSystemCommands)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    w.dlg.FindChildByName(L"btn_max")->FireCommand();
    EXPECT_EQ(w.dlg.sysCommands, std::vector<WPARAM>{SC_MAXIMIZE});
    EXPECT_TRUE(PumpUntil([&] { return w.dlg.IsZoomed() && w.Visible(L"btn_restore"); }));
    EXPECT_FALSE(w.Visible(L"btn_max"));

    w.dlg.FindChildByName(L"btn_restore")->FireCommand();
    EXPECT_EQ(w.dlg.sysCommands, (std::vector<WPARAM>{SC_MAXIMIZE, SC_RESTORE}));
    EXPECT_TRUE(PumpUntil([&] { return !w.dlg.IsZoomed() && w.Visible(L"btn_max"); }));
    EXPECT_FALSE(w.Visible(L"btn_restore"));
}

TEST(MainWindow, CommandsFromControlsDoNothingAndTheTrayMenuExits)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    // Notification code 1, id 1: taken and ignored.
    w.dlg.SendMessage(WM_COMMAND, MAKEWPARAM(kTrayMenuExit, 1), 0);
    // Posted messages run in order: once one posted after it has run, a
    // close the command had posted would have run too.
    struct Later : SOUI::IMessageTarget {
        LRESULT HandleMessage(UINT, WPARAM, LPARAM) override
        {
            ran = true;
            return 0;
        }
        bool ran = false;
    } later;
    const HWND laterHandle = SOUI::RegisterMessageTarget(&later);
    ASSERT_TRUE(::PostMessage(laterHandle, WM_USER, 0, 0));
    const bool ran = PumpUntil([&] { return later.ran; });
    SOUI::UnregisterMessageTarget(laterHandle);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(w.dlg.IsWindow());

    bool menuShown = false;
    client_test::ChooseNextMenuItem(QStringLiteral("退出"), &menuShown);
    w.dlg.SendMessage(UM_TRAY_NOTIFY, 100, WM_RBUTTONDOWN);
    EXPECT_TRUE(menuShown);
    EXPECT_TRUE(PumpUntil([&] { return !w.dlg.IsWindow(); }));
    EXPECT_EQ(w.CountSince("sdk 动态库资源释放接口 PatchDll_Release() ret:0"), 1);
}

TEST(MainWindow, TimeCheckMessages)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    client_test::ModalSeen seen;
    client_test::AnswerNextBox("button1st", &seen);
    w.dlg.SendMessage(UM_TIME_CHECK, 1, 0);
    EXPECT_EQ(seen.text, L"自动校正系统时间失败，错误原因: 权限不足.");
    EXPECT_EQ(seen.title, L"温馨提示");
    EXPECT_EQ(seen.buttons, std::vector<std::wstring>{L"确定"});

    client_test::ModalSeen question;
    client_test::AnswerNextBox("button2nd", &question);
    w.dlg.SendMessage(UM_TIME_CHECK, 0, 0);
    EXPECT_EQ(question.text, L"检查到本机时间与网络服务器时间相差较大，可能会导致上传失败，请问是否校准本地时间？");
    EXPECT_EQ(question.buttons, (std::vector<std::wstring>{L"是", L"否"}));

    // Any other code is only logged.
    w.dlg.SendMessage(UM_TIME_CHECK, 7, 0);
    EXPECT_EQ(w.CountSince("time通知 wp:7"), 1);
}

TEST(MainWindow, YesToTheTimeQuestionRestartsTheCheckToSetTheClock)
{
    // The client's time server is this machine's port 123. The test holds
    // that port and never answers, so that no pass can set the clock.
    struct Socket {
        int fd;
        ~Socket() { close(fd); }
    } held{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const int guard = held.fd;
    ASSERT_GE(guard, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(123);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(guard, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        GTEST_SKIP() << "port 123 cannot be held here (" << strerror(error) << "): a server on it could be asked to "
                     << "set this machine's clock";
    }
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    EXPECT_EQ(w.dlg.TimeSync().Mode(), 0);

    client_test::ModalSeen no;
    client_test::AnswerNextBox("button2nd", &no);
    w.dlg.SendMessage(UM_TIME_CHECK, 0, 0);
    ASSERT_EQ(no.buttons, (std::vector<std::wstring>{L"是", L"否"}));
    EXPECT_EQ(w.dlg.TimeSync().Mode(), 0);

    // The first pass's request has long been sent; what comes after "是"
    // is the new pass asking the server again.
    unsigned char request[64];
    while (recv(guard, request, sizeof request, MSG_DONTWAIT) > 0)
        ;
    client_test::ModalSeen yes;
    client_test::AnswerNextBox("button1st", &yes);
    w.dlg.SendMessage(UM_TIME_CHECK, 0, 0);
    ASSERT_EQ(yes.buttons, (std::vector<std::wstring>{L"是", L"否"}));
    EXPECT_EQ(w.dlg.TimeSync().Mode(), 1);
    timeval wait{10, 0};
    setsockopt(guard, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(recv(guard, request, sizeof request, 0), 48);
    // The window goes (and stops the pass) while the port is still held.
}

TEST(MainWindow, AWholeUploadTimeFitsItsColumn)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    CMcAdapterFile* adapter = w.dlg.Adapter();
    ASSERT_NE(adapter, nullptr);
    std::vector<CMcAdapterFile::FILEINFO> rows(1);
    rows[0].CreateTime = L"202612121753";
    rows[0].DeviceName = L"SN20240305000001";
    rows[0].VendorID = L"VEND0001";
    rows[0].UserID = L"USER0001";
    rows[0].UpdateTime = L"2026-12-12 17:53:03";
    adapter->AddFileToList(rows);
    auto* list = w.dlg.FindChildByName2<SMCListView>(L"mclv_test");
    ASSERT_NE(list, nullptr);
    SItemPanel* row = nullptr;
    for (int i = 0; i < adapter->getCount() && !row; ++i) {
        SItemPanel* panel = list->GetItemPanel(i);
        SWindow* text = panel ? panel->FindChildByName(L"txt_update_time") : nullptr;
        if (text && text->GetWindowText() == SStringW(L"2026-12-12 17:53:03"))
            row = panel;
    }
    ASSERT_NE(row, nullptr);
    SWindow* column = row->FindChildByName(L"col5");
    SWindow* text = row->FindChildByName(L"txt_update_time");
    ASSERT_TRUE(column && text);
    ASSERT_TRUE(PumpUntil([&] { return column->Widget()->width() > 0; }));
    // Where the text lies inside its column, and what the text needs in the
    // font it is drawn with.
    const QRect inColumn(text->Widget()->mapTo(column->Widget(), QPoint(0, 0)), text->Widget()->size());
    const int needed = QFontMetrics(text->Widget()->font()).horizontalAdvance(QStringLiteral("2026-12-12 17:53:03"));
    EXPECT_TRUE(column->Widget()->rect().contains(inColumn));
    EXPECT_GE(inColumn.width(), needed);
}

TEST(MainWindow, MainButtonWithoutAnyPortTellsTheUser)
{
    OpenMainDlg w;
    ASSERT_TRUE(w.created);
    EXPECT_EQ(w.Text(L"btn_contorl"), L"获取数据");
    client_test::ModalSeen seen;
    client_test::AnswerNextBox("button1st", &seen);
    w.dlg.FindChildByName(L"btn_contorl")->FireCommand();
    EXPECT_EQ(seen.text, L"没有检查到COM口，请确认设备已经连接!!!");
    EXPECT_EQ(seen.title, L"温馨提示");
    EXPECT_EQ(w.Text(L"btn_contorl"), L"获取数据");
}
