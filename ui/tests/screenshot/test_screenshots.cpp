// Renders the programs' windows from their real UI packages to PNG files in
// shots/ beside the test: the client's main window (both device panels, with
// sample rows in the list) and a message box, the updater's three panels and
// its notice box. The Chinese texts must be drawn with a CJK font.

#include "ui/core/swidget.h"
#include "ui/souistd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QImage>
#include <QRawFont>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

using namespace SOUI;

namespace {

// A relative folder, so the pictures land under the process's working directory; Shoot creates it
// on first use.
const QString kShots = "shots";

// Spins the event loop for at least ms milliseconds in slices of up to 20 ms, so that queued show,
// layout, timer and paint events are handled before the caller goes on.
void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Saves the window as drawn and checks that it is not a blank picture.
void Shoot(QWidget* window, const QString& name)
{
    // The 150 ms of event handling lets pending repaints finish, so grab() captures the drawn
    // window rather than an unpainted one.
    Pump(150);
    const QImage img = window->grab().toImage();
    // ASSERT_TRUE here returns from Shoot only; the calling test keeps running.
    QDir().mkpath(kShots);
    ASSERT_TRUE(img.save(kShots + "/" + name + ".png")) << name.toStdString();
    // The blank check samples every fourth pixel in both directions and counts those unlike the
    // centre pixel; a 1000x700 window gives 250x175 = 43750 samples, more than 100 of which must
    // differ, while a one-colour picture scores 0.
    int differing = 0;
    const QRgb first = img.pixel(img.width() / 2, img.height() / 2);
    for (int y = 0; y < img.height(); y += 4)
        for (int x = 0; x < img.width(); x += 4)
            differing += img.pixel(x, y) != first;
    EXPECT_GT(differing, 100) << name.toStdString() << " looks blank";
    // The absolute path is printed so the run's output shows where each picture was written.
    std::printf("screenshot: %s\n", QDir(kShots).absoluteFilePath(name + ".png").toUtf8().constData());
}

// Checks that the font Qt actually resolves for this QFont has a glyph for U+8BBE; the failure
// message names the family QFontInfo reports.
void ExpectCjkFont(const QFont& font)
{
    const QRawFont raw = QRawFont::fromFont(font);
    EXPECT_TRUE(raw.supportsCharacter(QChar(0x8BBE)))  // 设
        << "font " << QFontInfo(font).family().toStdString() << " has no Chinese glyphs";
}

// Returns an initialised provider holding one reference that the caller must Release, or null
// after releasing it when Init fails.
IResProvider* NewProvider(BUILTIN_RESTYPE kind, WPARAM init)
{
    IObjRef* obj = nullptr;
    CreateResProvider(kind, &obj);
    auto* p = static_cast<IResProvider*>(obj);
    if (!p->Init(init, 0)) {
        p->Release();
        return nullptr;
    }
    return p;
}

// Sample rows as the client shows them: an upload button until uploaded.
class SampleAdapter : public SMcAdapterBase {
public:
    // f[0] to f[3] are the four text columns, f[4] the upload time (empty means not uploaded) and
    // f[5] the status text such as "42%".
    struct Row {
        const wchar_t* f[6];
    };
    int getCount() override { return static_cast<int>(m_rows.size()); }
    // The panel is built from the template only while it has no children, so a reused panel is not
    // built twice; every call then rewrites all of its texts.
    void getView(int position, SWindow* item, pugi::xml_node tmpl) override
    {
        if (item->GetChildrenCount() == 0)
            item->InitFromXml(tmpl);
        const Row& r = m_rows[static_cast<size_t>(position)];
        const wchar_t* names[] = {L"txt_create_time", L"txt_device_name", L"txt_vendor_id", L"txt_user_id"};
        for (int i = 0; i < 4; ++i)
            item->FindChildByName(names[i])->SetWindowText(r.f[i]);
        item->FindChildByName(L"txt_update_staus")->SetWindowText(r.f[5]);
        // A row counts as uploaded when its upload-time text is non-empty.
        const bool uploaded = *r.f[4] != 0;
        auto* prog = item->FindChildByName2<SProgress>(L"process_update_status");
        item->FindChildByName(L"txt_update_time")->SetVisible(uploaded);
        item->FindChildByName(L"btn_upload")->SetVisible(!uploaded);
        if (uploaded) {
            item->FindChildByName(L"txt_update_time")->SetWindowText(r.f[4]);
            item->FindChildByName(L"txt_update_staus")->SetWindowText(L"100%");
        }
        // wcstol stops at the first non-digit, so "42%" gives 42 and "" gives 0, which hides the
        // bar; the three sample rows show, in order, an upload button with no bar, a 42 bar, and
        // an upload time with a full bar.
        const int v = uploaded ? 100 : _wtoi(r.f[5]);
        prog->SetVisible(v != 0);
        prog->SetValue(v);
    }
    // Column indexes start at 0, so column 0 is named "col1".
    SStringW GetColumnName(int col) const override
    {
        SStringW s;
        s.Format(L"col%d", col + 1);
        return s;
    }

private:
    static int _wtoi(const wchar_t* s) { return static_cast<int>(wcstol(s, nullptr, 10)); }
    std::vector<Row> m_rows = {
        {{L"202612121405", L"TLV0000000012345", L"VND00001", L"USER0001", L"", L""}},
        {{L"202612111130", L"TLV0000000012345", L"VND00001", L"USER0001", L"", L"42%"}},
        {{L"202612100915", L"TLV0000000067890", L"VND00002", L"USER0002", L"2026-12-10 09:30:12", L"100%"}},
    };
};

}  // namespace

// Loads the client package from the file system, relative to the working directory.
TEST(Screenshots, ClientMainWindowAndMessageBox)
{
    SApplication app(nullptr, nullptr, L"SOUIHOST");
    const std::wstring folder = L"../../bin/uires";
    // The folder string outlives the Init call, so the pointer passed as WPARAM stays valid.
    IResProvider* provider = NewProvider(RES_FILE, reinterpret_cast<WPARAM>(folder.c_str()));
    ASSERT_NE(provider, nullptr) << "client package missing in bin/uires";
    ASSERT_TRUE(app.AddResProvider(provider, L"uidef:xml_init")) << app.LastError().toStdString();
    // Drops the reference NewProvider returned once the application has been given the provider.
    provider->Release();
    ExpectCjkFont(app.UiDef().defaultFont);

    SHostWnd main(L"LAYOUT:XML_MAINWND");
    ASSERT_NE(main.Create(nullptr), nullptr) << main.GetLoadError().toStdString();
    auto* adapter = new SampleAdapter;
    main.FindChildByName2<SMCListView>(L"mclv_test")->SetAdapter(adapter);
    // The adapter starts with one reference; after SetAdapter the list view keeps it alive, so
    // this Release does not delete it.
    adapter->Release();
    main.FindChildByName(L"power_animateimg")->SetVisible(FALSE);
    main.CenterWindow(main.m_hWnd);
    main.ShowWindow(SW_SHOWNORMAL);
    EXPECT_EQ(main.TopWidget()->size(), QSize(1000, 700));
    EXPECT_EQ(main.TopWidget()->windowTitle(), QString("Tolvan"));
    Shoot(main.TopWidget(), "client_main");

    // Switches the window from its setting panel to its device panel, then fills the device texts
    // and a 57 progress value before the second shot.
    main.FindChildByName(L"panel_setting")->SetAttribute(L"visible", L"0", FALSE);
    main.FindChildByName(L"panel_show")->SetAttribute(L"visible", L"1", FALSE);
    main.FindChildByName(L"text_port")->SetWindowText(L"ttyUSB0");
    main.FindChildByName(L"text_status")->SetWindowText(L"打开");
    main.FindChildByName(L"text_power")->SetWindowText(L"100%");
    main.FindChildByName2<SProgress>(L"read_file_process")->SetValue(57);
    main.FindChildByName(L"text_process")->SetWindowText(L"57%");
    main.FindChildByName(L"btn_contorl")->SetWindowText(L"取消");
    Shoot(main.TopWidget(), "client_main_device");

    // SMessageBox blocks in its own event loop, so the shot is taken from a zero-delay timer that
    // runs inside that loop; it polls for up to 3 seconds until a visible top-level widget named
    // "messageBox" appears.
    QTimer::singleShot(0, [] {
        QWidget* box = nullptr;
        QElapsedTimer t;
        t.start();
        while (!box && t.elapsed() < 3000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->objectName() == "messageBox")
                    box = w;
        }
        ASSERT_NE(box, nullptr);
        Shoot(box, "client_messagebox");
        box->close();
    });
    // The box is closed through close() rather than a button, and the test expects that to yield
    // IDCANCEL even for MB_YESNO.
    EXPECT_EQ(SMessageBox(main.m_hWnd,
                          L"检查到本机时间与网络服务器时间相差较大，可能会导致上传失败，请问是否校准本地时间？",
                          L"温馨提示", MB_YESNO),
              IDCANCEL);
    main.DestroyWindow();
}

// The updater package is read from resources built into the test binary (RES_PE with no init
// value).
TEST(Screenshots, UpdaterPanelsAndNoticeBox)
{
    SApplication app(nullptr, nullptr, L"SOUIHOST");
    IResProvider* provider = NewProvider(RES_PE, 0);
    ASSERT_NE(provider, nullptr) << "updater package not compiled in";
    ASSERT_TRUE(app.AddResProvider(provider, L"uidef:xml_init")) << app.LastError().toStdString();
    provider->Release();
    ExpectCjkFont(app.UiDef().defaultFont);

    SHostWnd main(L"LAYOUT:XML_MAINWND");
    ASSERT_NE(main.Create(nullptr), nullptr) << main.GetLoadError().toStdString();
    main.FindChildByName(L"text_version")->SetWindowText(L"1.1.0.148");
    main.FindChildByName(L"text_update_readme")->SetWindowText(L"1、优化数据上传流程\n2、修复已知问题");
    main.CenterWindow(main.m_hWnd);
    main.ShowWindow(SW_SHOWNORMAL);
    EXPECT_EQ(main.TopWidget()->size(), QSize(600, 450));
    Shoot(main.TopWidget(), "updater_check");

    main.FindChildByName(L"panel_check")->SetAttribute(L"visible", L"0", FALSE);
    main.FindChildByName(L"panel_update")->SetAttribute(L"visible", L"1", FALSE);
    main.FindChildByName2<SProgress>(L"update_process")->SetValue(40);
    Shoot(main.TopWidget(), "updater_update");

    main.FindChildByName(L"panel_update")->SetAttribute(L"visible", L"0", FALSE);
    main.FindChildByName(L"panel_success")->SetAttribute(L"visible", L"1", FALSE);
    Shoot(main.TopWidget(), "updater_success");

    // The dialog object exists before the timer is queued, because the lambda captures it by
    // reference.
    SHostDialog notice(L"LAYOUT:XML_MSGBOXWND");
    // Runs inside DoModal's event loop: checks that the dialog's window is transient for the main
    // window before shooting it.
    QTimer::singleShot(0, [&] {
        Pump(100);
        EXPECT_EQ(notice.TopWidget()->windowHandle()->transientParent(), main.TopWidget()->windowHandle());
        Shoot(notice.TopWidget(), "updater_notice");
        SWindow* ok = notice.FindChildByName(L"btn_enter");
        ASSERT_NE(ok, nullptr);
        // Setting IDOK as the button's ID makes the click end the dialog with IDOK, which is what
        // DoModal is expected to return.
        ok->SetID(IDOK);
        QTest::mouseClick(ok->Widget(), Qt::LeftButton, {}, ok->Widget()->rect().center());
    });
    EXPECT_EQ(notice.DoModal(main.m_hWnd), IDOK);
    main.DestroyWindow();
}
