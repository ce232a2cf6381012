// The updater's window on Qt's offscreen platform, with the real compiled-in
// package, a real download from nginx on 127.0.0.1:8081 and real processes;
// this program runs in private network and process namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "common/path_helpers.h"
#include "common/singleton.h"
#include "common/text_codec.h"
#include "install/app_config.h"
#include "tools/testing/nginx_server.h"
#include "ui/core/swidget.h"
#include "ui/souistd.h"
#include "updater/download_thread.h"
#include "updater/main_dlg.h"
#include "updater/process_find.h"
#include "updater/program_start.h"
#include "updater/tests/test_files.h"
#include "updater/update_info.h"
#include "updater/updater_app.h"

namespace fs = std::filesystem;
using test_files::ReadFile;
using test_files::WriteFile;

namespace {

// The folder of the running test program, which holds config.xml, the recording script named
// Tolvan and anything an incremental update unpacks; each case sets these up and removes them
// again.
const fs::path kProgramFolder = WideToUtf8(GetModulePath(false));
// The recording script writes a ".part" file and then renames it, so once this file exists its
// content is whole.
const fs::path kStartedLog = kProgramFolder / "started.txt";
const std::string kOldConfig = "<?xml version=\"1.0\"?>\n<config>\n\t<version>1.1.0.147</version>\n</config>\n";

// The UI framework for the whole run, as the start-up brings it up.
class UpdaterUiEnvironment : public testing::Environment {
public:
    // Made once before the first case and destroyed after the last, so every case shares one UI
    // framework.
    void SetUp() override { m_ui = std::make_unique<CUpdaterUi>(nullptr); }
    void TearDown() override { m_ui.reset(); }
    std::unique_ptr<CUpdaterUi> m_ui;
};
// gtest takes ownership of the environment registered here at static initialisation and runs its
// SetUp before any case.
auto* const s_environment = testing::AddGlobalTestEnvironment(new UpdaterUiEnvironment);

// Runs the event loop in slices of at most 20 ms with a 2 ms pause between them until done is
// true, and gives false after 20 s; done is checked first, so a condition that already holds
// returns at once without pumping.
bool PumpUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The visible control of that name in any window that is open (a window
// already destroyed may keep its widgets until they are deleted), or null.
SOUI::SWindow* Shown(const char* name)
{
    // Hidden top-level windows are skipped, and so are children whose control has no host or whose
    // host is no longer a window; this leaves out widgets of a dialog that is already destroyed.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        for (QWidget* w : top->findChildren<QWidget*>(name)) {
            SOUI::SWindow* control = static_cast<SOUI::SWidget*>(w)->Owner();
            SOUI::SHostWnd* host = control ? control->GetHostWnd() : nullptr;
            if (w->isVisible() && host && host->IsWindow())
                return control;
        }
    }
    return nullptr;
}

// Destroying the main window of an earlier case asked the application to
// quit, which ends every event loop started afterwards at once (modal boxes
// included) until the application's own loop has run again.
void ClearQuitRequest()
{
    // The timer is queued before exec, so it fires inside that loop and ends it; the pending quit
    // request is used up there, not by the next modal box.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

std::string Text(const SOUI::SWindow* control)
{
    // "<missing>" makes a failed comparison show that the control was not found, instead of
    // dereferencing null.
    return control ? WideToUtf8(control->GetWindowText().c_str()) : "<missing>";
}

void Click(SOUI::SWindow* control)
{
    // A failed ASSERT here returns only from Click; the failure is still recorded for the case.
    ASSERT_NE(control, nullptr);
    QWidget* w = control->Widget();
    // Clicks the centre of the widget's own rectangle, so the press lands on the control itself.
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

std::string ShownPanel()
{
    // Names the first visible panel in this order; "none" once the window is gone.
    for (const char* panel : {"panel_check", "panel_update", "panel_success"}) {
        if (Shown(panel))
            return panel;
    }
    return "none";
}

// A window over the offered release, as the start-up shows it.
class MainWindow : public testing::Test {
protected:
    // Each case starts from the old config, a fresh recording script, no start record and no
    // update folder, so nothing carries over from the case before.
    void SetUp() override
    {
        WriteFile(kProgramFolder / "config.xml", kOldConfig);
        // The client: records how it was started.
        WriteFile(kProgramFolder / "Tolvan", "#!/bin/sh\necho \"$PWD|$*\" > '" + kStartedLog.string() +
                                                 ".part' && mv '" + kStartedLog.string() + ".part' '" +
                                                 kStartedLog.string() + "'\n");
        // Gives the owner read, write and execute, so the script can be started as a program.
        fs::permissions(kProgramFolder / "Tolvan", fs::perms::owner_all);
        fs::remove(kStartedLog);
        fs::remove_all(kProgramFolder / "update");
    }
    void TearDown() override
    {
        // Sleepers are killed and reaped before anything else, so no zombie or leftover process
        // affects the process search of the next case.
        for (int pid : m_processes) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        m_dlg.reset();
        // The download, when one ran, has posted its outcome by now.
        ASSERT_TRUE(PumpUntil([] { return !DownloadThreadRunning(); }));
        for (const char* name : {"config.xml", "Tolvan", "started.txt", "update", "upd_new.txt"})
            fs::remove_all(kProgramFolder / name);
    }

    void Open(const std::string& type, const std::string& describe = "notes",
              const std::string& url = "http://127.0.0.1:8081/package")
    {
        COMMON::Singleton<CUpdateInfo>::GetInstance().LoadReply(
            "<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>" + type +
            "</UpdateType><Version>1.2.0.3</Version><Describe>" + describe + "</Describe><DownLoadUrl>" + url +
            "</DownLoadUrl></Tolvan>");
        // A dialog left from earlier in the same case is destroyed, and the quit request this
        // raises is cleared, before the new dialog exists.
        m_dlg.reset();
        ClearQuitRequest();
        m_dlg = std::make_unique<CMainDlg>();
        // Create, WM_INITDIALOG, centring, showing and setting g_hMainWnd follow one another in
        // this order.
        ASSERT_NE(m_dlg->Create(GetActiveWindow(), 0, 0, 0, 0), nullptr);
        m_dlg->SendMessageW(WM_INITDIALOG, 0, 0);
        m_dlg->CenterWindow(m_dlg->m_hWnd);
        m_dlg->ShowWindow(SW_SHOWNORMAL);
        g_hMainWnd = m_dlg->m_hWnd;
        // The window counts as open only once the check panel is visible.
        ASSERT_TRUE(PumpUntil([] { return Shown("panel_check") != nullptr; }));
    }

    // How the client or the installer was started: "<folder>|<arguments>".
    static std::string Started()
    {
        // The result of the wait is not checked; if the record never appears, the caller's
        // comparison is what fails.
        PumpUntil([] { return fs::exists(kStartedLog); });
        return ReadFile(kStartedLog);
    }

    int StartSleeperNamed(const std::string& name)
    {
        // The copy of sleep carries the given name as its executable; it sleeps 600 s from "/",
        // and the pump waits until the process search returns exactly this pid.
        const fs::path copy = m_scratch.Path() / name;
        fs::copy_file("/bin/sleep", copy);
        const int pid = StartProgramDetached(Utf8ToWide(copy.string()), {L"600"}, L"/");
        m_processes.push_back(pid);
        PumpUntil([&] { return FindProcessByName(Utf8ToWide(name)) == pid; });
        return pid;
    }

    void StopSleeper(int pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Removing the pid keeps TearDown from killing a process that might later reuse it.
        std::erase(m_processes, pid);
    }

    void SaveScreenshot(const std::string& name) const
    {
        const fs::path folder = kProgramFolder / "screenshots";
        fs::create_directories(folder);
        // Screenshots are left in the program folder's "screenshots" folder; a failed save is
        // reported, not fatal.
        EXPECT_TRUE(m_dlg->TopWidget()->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    std::unique_ptr<CMainDlg> m_dlg;
    test_files::ScratchDir m_scratch{"updater_window"};
    std::vector<int> m_processes;
};

TEST_F(MainWindow, OfferShowsTheVersionAsSentAndTheNotesWithLineBreaks)
{
    // The notes mix "\\n" sent as a backslash and an n with a real newline; both are expected to
    // become line breaks, while "\\b" and "\\t" stay as written.
    Open("increment", "1.修复上传失败\\n2.优化界面\n3.real break a\\b \\t");
    EXPECT_EQ(ShownPanel(), "panel_check");
    EXPECT_EQ(Text(Shown("text_version")), "1.2.0.3");
    EXPECT_EQ(Text(Shown("text_update_readme")), "1.修复上传失败\n2.优化界面\n3.real break a\\b \\t");
    EXPECT_EQ(Text(Shown("btn_after")), "以后再说");
    EXPECT_EQ(Text(Shown("btn_update")), "立即升级");
    SaveScreenshot("panel_check");
}

TEST_F(MainWindow, LaterStartsTheClientWithDashSAndEnds)
{
    Open("full");
    Click(Shown("btn_after"));
    EXPECT_FALSE(m_dlg->IsWindow());
    // The program folder ends with a separator and $PWD has none, so the last character is
    // dropped; for example "/opt/app/" becomes "/opt/app". The client gets "-s" as its only
    // argument.
    const std::string folder = kProgramFolder.string();
    EXPECT_EQ(Started(), folder.substr(0, folder.size() - 1) + "|-s\n");
}

TEST_F(MainWindow, ClosingTheOfferStartsNothing)
{
    Open("full");
    Click(Shown("btn_close"));
    EXPECT_FALSE(m_dlg->IsWindow());

    Open("increment");
    // A close command sent as a message has the same effect as the close button.
    m_dlg->SendMessageW(WM_CLOSE, 0, 0);
    EXPECT_FALSE(m_dlg->IsWindow());
    // Neither way of closing starts the client.
    EXPECT_FALSE(fs::exists(kStartedLog));
}

// A server that takes connections but never answers, so that the download
// stays in progress until the socket is closed.
class SilentServer {
public:
    SilentServer()
    {
        // SO_REUSEADDR lets the bind succeed while an earlier case's connections on 8081 are still
        // in TIME_WAIT.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8081);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Nothing ever calls accept: the kernel completes connections into the backlog of 4, the
        // request is sent, and no answer comes.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_fd, 4) != 0)
            ADD_FAILURE() << "cannot listen on 8081";
    }
    // Waiting connections are reset.
    ~SilentServer() { close(m_fd); }

private:
    int m_fd = -1;
};

TEST_F(MainWindow, ClosingDuringTheDownloadStartsNothing)
{
    {
        // The server lives only in this block; when it ends, the waiting connection is reset and
        // the download fails after the window is gone.
        SilentServer server;
        Open("full");
        Click(Shown("btn_update"));
        EXPECT_EQ(ShownPanel(), "panel_update");
        EXPECT_TRUE(DownloadThreadRunning());
        Click(Shown("btn_close"));
        EXPECT_FALSE(m_dlg->IsWindow());
    }
    // The failure that the reset brings goes to a window that is gone.
    ASSERT_TRUE(PumpUntil([] { return !DownloadThreadRunning(); }));
    // The config is unchanged after the abandoned download.
    EXPECT_EQ(ReadFile(kProgramFolder / "config.xml"), kOldConfig);
    EXPECT_FALSE(fs::exists(kStartedLog));
}

TEST_F(MainWindow, ClosingAfterTheDownloadStartsNothing)
{
    // If this package were run, it would create the start record, so the record's absence shows
    // that closing did not start the installer.
    WriteFile(m_scratch.Path() / "package", "#!/bin/sh\ntouch '" + kStartedLog.string() + "'\n");
    NginxServer nginx(m_scratch.Path(), 8081);
    Open("full");
    Click(Shown("btn_update"));
    ASSERT_TRUE(PumpUntil([] { return Shown("panel_success") != nullptr; }));
    Click(Shown("btn_close"));
    EXPECT_FALSE(m_dlg->IsWindow());
    EXPECT_FALSE(fs::exists(kStartedLog));
}

TEST_F(MainWindow, FullUpdateDownloadsAndStartsTheInstaller)
{
    const std::string recorder = ReadFile(kProgramFolder / "Tolvan");
    // Large enough for several progress steps.
    WriteFile(m_scratch.Path() / "package", recorder + "# " + std::string(4 << 20, 'x') + "\n");
    NginxServer nginx(m_scratch.Path(), 8081);
    Open("full");

    Click(Shown("btn_update"));
    EXPECT_EQ(ShownPanel(), "panel_update");
    EXPECT_EQ(Text(Shown("text_update_title")), "Sarvik正在下载中");
    EXPECT_EQ(Text(Shown("text_update_content")), "正在努力下载");
    SaveScreenshot("panel_update_full");
    ASSERT_TRUE(PumpUntil([] { return Shown("panel_success") != nullptr; }));
    EXPECT_EQ(Text(Shown("text_update_success")), "下载完成");
    EXPECT_EQ(Text(Shown("btn_enter")), "立即安装");
    auto* bar = m_dlg->FindChildByName2<SOUI::SProgress>(L"update_process");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetValue(), 100);
    // The new version is already in config.xml when the success panel shows, before the installer
    // is started.
    EXPECT_EQ(CAppConfig().GetVersion(), L"1.2.0.3");
    SaveScreenshot("panel_success_full");

    Click(Shown("btn_enter"));
    EXPECT_FALSE(m_dlg->IsWindow());
    const std::string folder = kProgramFolder.string();
    // The installer gets no arguments, unlike the "-s" that the client gets on the path through
    // "later".
    EXPECT_EQ(Started(), folder.substr(0, folder.size() - 1) + "|\n");
    // Exactly one request was made.
    EXPECT_EQ(nginx.RequestLines(), std::vector<std::string>{"GET /package HTTP/1.1"});
}

TEST_F(MainWindow, IncrementalUpdateUnpacksAndStartsTheClient)
{
    WriteFile(m_scratch.Path() / "src" / "upd_new.txt", "unpacked");
    ASSERT_EQ(std::system(("cd " + (m_scratch.Path() / "src").string() + " && zip -q ../package upd_new.txt").c_str()),
              0);
    // zip adds ".zip" to "../package", so the archive is renamed to the name that nginx serves.
    fs::rename(m_scratch.Path() / "package.zip", m_scratch.Path() / "package");
    NginxServer nginx(m_scratch.Path(), 8081);
    Open("increment");

    Click(Shown("btn_update"));
    EXPECT_EQ(Text(Shown("text_update_title")), "Sarvik正在更新中");
    // The trailing space is part of the expected text.
    EXPECT_EQ(Text(Shown("text_update_content")), "正在努力安装 ");
    SaveScreenshot("panel_update");
    ASSERT_TRUE(PumpUntil([] { return Shown("panel_success") != nullptr; }));
    EXPECT_EQ(Text(Shown("text_update_success")), "更新完成");
    EXPECT_EQ(Text(Shown("btn_enter")), "立即体验");
    EXPECT_EQ(ReadFile(kProgramFolder / "upd_new.txt"), "unpacked");
    EXPECT_EQ(CAppConfig().GetVersion(), L"1.2.0.3");
    SaveScreenshot("panel_success");

    Click(Shown("btn_enter"));
    EXPECT_FALSE(m_dlg->IsWindow());
    const std::string folder = kProgramFolder.string();
    EXPECT_EQ(Started(), folder.substr(0, folder.size() - 1) + "|\n");
}

// Watches for the notice box; once it is up, records what it shows and ends
// it: with its button, or with the system's close command.
class NoticeCloser {
public:
    NoticeCloser(bool withButton, const std::string& screenshot = "")
    {
        // The timer ticks every 10 ms inside the modal loop that the click opens, so the click
        // returns only after this handler has ended the box; the texts are read before the box is
        // closed.
        QObject::connect(&m_timer, &QTimer::timeout, [=, this] {
            SOUI::SWindow* text = Shown("msgtext");
            if (!text)
                return;
            m_timer.stop();
            // "this->" tells the member apart from the local control that has the same name.
            this->text = Text(text);
            button = Text(Shown("btn_enter"));
            // The box is the top-level window that holds the message text.
            QWidget* box = text->Widget()->window();
            if (!screenshot.empty())
                box->grab().save(QString::fromStdString((kProgramFolder / "screenshots" / screenshot).string()));
            if (withButton)
                Click(Shown("btn_enter"));
            else
                box->close();
        });
        m_timer.start(10);
    }

    std::string text;
    std::string button;

private:
    QTimer m_timer;
};

TEST_F(MainWindow, UpdateIsRefusedWhileTheClientRuns)
{
    WriteFile(m_scratch.Path() / "package", "#!/bin/sh\n");
    NginxServer nginx(m_scratch.Path(), 8081);
    Open("full");
    // A process whose executable is named exactly "Tolvan" counts as the running client.
    const int client = StartSleeperNamed("Tolvan");
    ASSERT_GT(client, 0);

    // NoticeCloser saves into this folder without creating it.
    fs::create_directories(kProgramFolder / "screenshots");
    NoticeCloser seen(true, "notice_box.png");
    Click(Shown("btn_update"));
    EXPECT_EQ(seen.text, "当前进程正在运行，请退出后执行更新");
    EXPECT_EQ(seen.button, "确定");
    EXPECT_EQ(ShownPanel(), "panel_check");
    // A refusal leaves the check panel showing and starts no download.
    EXPECT_FALSE(DownloadThreadRunning());

    NoticeCloser closed(false);
    Click(Shown("btn_update"));
    EXPECT_EQ(closed.text, "当前进程正在运行，请退出后执行更新");
    EXPECT_EQ(ShownPanel(), "panel_check");
    // Neither refusal made a request to the server.
    EXPECT_TRUE(nginx.RequestLines().empty());

    // A client of another name does not count.
    StopSleeper(client);
    // A name that differs only in case is a different name for the process search.
    StartSleeperNamed("tolvan");
    Click(Shown("btn_update"));
    EXPECT_EQ(ShownPanel(), "panel_update");
    ASSERT_TRUE(PumpUntil([] { return Shown("panel_success") != nullptr; }));
    EXPECT_EQ(nginx.RequestLines(), std::vector<std::string>{"GET /package HTTP/1.1"});
}

// One failed-download case; name becomes the suffix of the test's name.
struct FailedCase {
    const char* name;
    const char* type;
    const char* url;
    // The file served as /package.
    const char* served;
};

class FailedDownload : public MainWindow, public testing::WithParamInterface<FailedCase> {};

TEST_P(FailedDownload, ShowsOneBoxAndEndsWithTheVersionKept)
{
    // An empty file is served where the address points elsewhere or uses the file scheme.
    WriteFile(m_scratch.Path() / "package", GetParam().served);
    NginxServer nginx(m_scratch.Path(), 8081);
    Open(GetParam().type, "notes", GetParam().url);
    std::vector<std::pair<std::string, std::string>> boxes;
    // Each box is recorded once, even if it is still the active modal widget on the next tick.
    std::set<QWidget*> seen;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !seen.insert(box).second)
            return;
        boxes.emplace_back(box->text().toStdString(), box->windowTitle().toStdString());
        // Pressing Ok ends the box's modal loop so the updater can go on and close its window.
        box->button(QMessageBox::Ok)->click();
    });
    watcher.start(10);

    Click(Shown("btn_update"));
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->IsWindow(); }));
    watcher.stop();
    // Exactly one box with this text and title must appear before the window closes.
    EXPECT_EQ(boxes, (std::vector<std::pair<std::string, std::string>>{{"下载失败！！！", "提示"}}));
    EXPECT_EQ(ReadFile(kProgramFolder / "config.xml"), kOldConfig);
    EXPECT_FALSE(fs::exists(kStartedLog));
    // No installer is left in the update folder.
    EXPECT_FALSE(fs::exists(kProgramFolder / "update" / "setup"));
}

// The lambda names each instance from FailedCase::name, for example
// Cases/FailedDownload.ShowsOneBoxAndEndsWithTheVersionKept/MissingPackage.
INSTANTIATE_TEST_SUITE_P(Cases, FailedDownload,
                         testing::Values(FailedCase{"MissingPackage", "increment", "http://127.0.0.1:8081/missing.zip",
                                                    ""},
                                         FailedCase{"HtmlPageAsInstaller", "full", "http://127.0.0.1:8081/package",
                                                    "<html><body>maintenance</body></html>"},
                                         FailedCase{"FileAddress", "full", "file:///etc/passwd", ""}),
                         [](const testing::TestParamInfo<FailedCase>& info) { return std::string(info.param.name); });

}  // namespace
