// The pieces of the programs' start-up: plug-ins by file name from the
// program folder, the embedded package, menus and the tray icon.

#include "test_package.h"

#include "ui/core/layout_factory.h"
#include "ui/platform/tray_clicks.h"
#include "ui/platform/ui_startup.h"
#include "ui/souistd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace SOUI;

// The smart pointers are handed over by their address cast to IObjRef**, so the loader fills each
// pointer's slot directly.
TEST(Startup, PluginsLoadFromTheProgramFolder)
{
    SComMgr loader;
    CAutoRefPtr<IRenderFactory> render;
    CAutoRefPtr<IImgDecoderFactory> decoder;
    ASSERT_TRUE(loader.CreateRender_GDI(reinterpret_cast<IObjRef**>(&render)));
    ASSERT_TRUE(loader.CreateImgDecoder(reinterpret_cast<IObjRef**>(&decoder)));
    ASSERT_TRUE(render && decoder);
    render->SetImgDecoderFactory(decoder);
    EXPECT_EQ(render->GetImgDecoderFactory(), static_cast<IImgDecoderFactory*>(decoder));
    EXPECT_STREQ(decoder->GetDescription(), L"gdip");
    // A second object comes from the slot already loaded.
    CAutoRefPtr<IRenderFactory> again;
    EXPECT_TRUE(loader.CreateRender_GDI(reinterpret_cast<IObjRef**>(&again)));
    // The pointers differ: the plug-in already loaded gives a fresh object for each call, not a
    // shared one.
    EXPECT_NE(static_cast<IRenderFactory*>(again), static_cast<IRenderFactory*>(render));
}

TEST(Startup, MissingPluginLeavesTheObjectNull)
{
    SComMgr loader(L"imgdecoder-none");
    // obj starts as a non-null value, so the test can see that a failure writes nullptr into it
    // rather than leaving it alone.
    IObjRef* obj = reinterpret_cast<IObjRef*>(0x1);
    EXPECT_FALSE(loader.CreateImgDecoder(&obj));
    EXPECT_EQ(obj, nullptr);
    SComLoader noEntry;
    // A library that loads but lacks the named entry point fails the same way and also clears obj.
    EXPECT_FALSE(noEntry.CreateInstance(L"render-gdi.so", &obj, "NoSuchEntry"));
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(LoadLibraryW(L"soui-sys-resource.so"), nullptr);
}

TEST(Startup, EmbeddedPackageReadsTheProgramsOwnResources)
{
    SApplication app(nullptr, nullptr, L"SOUIHOST");
    IObjRef* obj = nullptr;
    // RES_PE asks for the provider over the running program's own resources; Init(0, 0) then opens
    // it.
    ASSERT_TRUE(CreateResProvider(RES_PE, &obj));
    CAutoRefPtr<IResProvider> provider;
    *(&provider) = static_cast<IResProvider*>(obj);
    ASSERT_TRUE(provider->Init(0, 0));
    EXPECT_TRUE(provider->HasResource(L"LAYOUT", L"XML_HELLO"));
    // With uidef:xml_init applied, the name LAYOUT:xml_hello below resolves through this provider.
    EXPECT_TRUE(app.AddResProvider(provider, L"uidef:xml_init"));
    SHostWnd host(L"LAYOUT:xml_hello");
    ASSERT_NE(host.Create(nullptr), nullptr);
    EXPECT_EQ(host.FindChildByName(L"hello_text")->GetWindowText(), SStringW(L"你好"));
}

// The programs' shared start-up, step by step, over the test's embedded
// package; a package folder that is not there is refused. Making the
// application installs the controls its layouts are made of.
TEST(Startup, StepsBringUpTheApplicationWithTheProgramsResources)
{
    // With no maker set, a text control cannot be made; CreateApp is the step that must change
    // this.
    SetControlMaker(nullptr);
    EXPECT_EQ(CreateControl("text"), nullptr);
    CUiStartup ui;
    EXPECT_EQ(ui.App(), nullptr);
    // LoadPlugins comes before MakeResources; the second startup below follows the same order.
    ASSERT_TRUE(ui.LoadPlugins());
    SApplication& app = ui.CreateApp(nullptr);
    EXPECT_EQ(ui.App(), &app);
    // CreateApp also registers the application it returns as the singleton.
    EXPECT_EQ(&SApplication::getSingleton(), &app);
    ui.LoadSystemResources();
    {
        CUiStartup other;
        ASSERT_TRUE(other.LoadPlugins());
        // For RES_FILE the WPARAM carries a wide-string folder path; for RES_PE below it is 0.
        EXPECT_FALSE(other.MakeResources(RES_FILE, reinterpret_cast<WPARAM>(L"no-such-uires")));
    }
    ASSERT_TRUE(ui.MakeResources(RES_PE, 0));
    static const TNAMEDVALUE<int> ids[] = {{L"hello_text", 70001}};
    // The count 1 matches the single entry, after which Str2ID maps the name to 70001.
    ui.AddResources(ids, 1);
    EXPECT_EQ(app.Str2ID(L"hello_text"), 70001);
    SHostWnd host(L"LAYOUT:xml_hello");
    ASSERT_NE(host.Create(nullptr), nullptr);
    EXPECT_EQ(host.FindChildByName(L"hello_text")->GetWindowText(), SStringW(L"你好"));
}

TEST(Startup, TrayMenuPostsTheChosenCommand)
{
    // Declared before the host, so the package and its application outlive the window built from
    // xml_controls.
    TestPackage pkg;
    struct Host : SHostWnd {
        Host() : SHostWnd(L"xml_controls") {}
        // Records each WM_COMMAND's wParam and returns FALSE, so the message still gets its
        // default handling.
        BOOL ProcessWindowMessage(HWND, UINT msg, WPARAM wp, LPARAM, LRESULT&, DWORD) override
        {
            if (msg == WM_COMMAND)
                commands.push_back(wp);
            return FALSE;
        }
        std::vector<WPARAM> commands;
    } host;
    ASSERT_NE(host.Create(nullptr), nullptr);
    SMenu menu;
    EXPECT_FALSE(menu.LoadMenu(L"menu_none", L"smenu"));
    ASSERT_TRUE(menu.LoadMenu(L"menu_test", L"smenu"));
    ASSERT_EQ(menu.Menu()->actions().size(), 2);
    EXPECT_EQ(menu.Menu()->actions()[0]->text(), QString("退出"));
    // The choice is queued before TrackPopupMenu runs, so it fires while the popup is showing: the
    // first action is made active and Return pressed.
    QTimer::singleShot(50, [&] {
        QMenu* m = menu.Menu();
        m->setActiveAction(m->actions()[0]);
        QTest::keyClick(m, Qt::Key_Return);
    });
    POINT pt{};
    GetCursorPos(&pt);
    menu.TrackPopupMenu(0, pt.x, pt.y, host.m_hWnd);
    // The command is posted, so it arrives only once queued events are pumped.
    ASSERT_TRUE(PumpUntil([&] { return !host.commands.empty(); }));
    // The first item carries command id 1: MAKEWPARAM(1, 0) puts it in the low word with 0 in the
    // high word.
    EXPECT_EQ(host.commands, std::vector<WPARAM>{MAKEWPARAM(1, 0)});
}

TEST(Startup, TrayIconWithoutATray)
{
    TestPackage pkg;
    SHostWnd host(L"xml_controls");
    ASSERT_NE(host.Create(nullptr), nullptr);
    SShellNotifyIcon icon;
    EXPECT_FALSE(icon.Show());  // not filled yet
    EXPECT_EQ(icon.Data().cbSize, 0u);
    HICON h = pkg.App().LoadIcon(L"ICON_LOGO", 16);
    icon.Create(host.m_hWnd, h);
    // Create fills fixed values; flags 7 is NIF_MESSAGE | NIF_ICON | NIF_TIP, that is 1 | 2 | 4.
    EXPECT_EQ(icon.Data().cbSize, kNotifyIconDataSize);
    EXPECT_EQ(icon.Data().uID, 100u);
    EXPECT_EQ(icon.Data().uCallbackMessage, 2125u);
    EXPECT_EQ(icon.Data().uFlags, 7u);
    EXPECT_EQ(std::wstring(icon.Data().szTip), L"Soui 托盘演示");
    // The offscreen desktop has no tray: adding fails, nothing else changes.
    EXPECT_EQ(icon.Show(), QSystemTrayIcon::isSystemTrayAvailable() ? TRUE : FALSE);
    icon.Hide();
    // Nothing is left to delete, so the second Hide returns FALSE whether or not Show had added
    // the icon.
    EXPECT_FALSE(icon.Hide());
    EXPECT_TRUE(::IsWindow(host.m_hWnd));
    // Create only stores the handle, so the test releases the icon itself.
    DestroyIcon(h);
}

TEST(Startup, TrayClicksReachTheOwnerAsItsCallbackMessage)
{
    TestPackage pkg;
    struct Host : SHostWnd {
        Host() : SHostWnd(L"xml_controls") {}
        // Only the callback message 2125 is recorded, with its wParam and lParam.
        BOOL ProcessWindowMessage(HWND, UINT msg, WPARAM wp, LPARAM lp, LRESULT&, DWORD) override
        {
            if (msg == 2125)
                seen.emplace_back(wp, lp);
            return FALSE;
        }
        std::vector<std::pair<WPARAM, LPARAM>> seen;
    } host;
    ASSERT_NE(host.Create(nullptr), nullptr);
    QSystemTrayIcon icon;
    // The same id 100 and callback 2125 that SShellNotifyIcon uses.
    ForwardTrayClicks(&icon, host.m_hWnd, 100, 2125);
    emit icon.activated(QSystemTrayIcon::Trigger);
    emit icon.activated(QSystemTrayIcon::Context);
    emit icon.activated(QSystemTrayIcon::MiddleClick);
    // Messages arrive in order: once the click after it has, a message for
    // the middle click would have too.
    emit icon.activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(PumpUntil([&] { return host.seen.size() >= 3; }));
    const std::vector<std::pair<WPARAM, LPARAM>> expected = {
        {100, WM_LBUTTONDOWN}, {100, WM_RBUTTONDOWN}, {100, WM_LBUTTONDOWN}};
    EXPECT_EQ(host.seen, expected);
}
