/*
 * Sets up, once per run, what every window test shares, then offers helpers that read the client
 * log and drive modal boxes and menus. SetUpWindowEnvironment clears recordings and index files
 * left in the working folder, points the device library at empty fake sysfs and dev trees through
 * environment variables, opens the log file and registers the uires package with a static SOUI
 * application. The log helpers re-read the whole file on each call. AnswerNextBox and
 * ChooseNextMenuItem only schedule work on the event loop, so they must be armed before the action
 * that opens the box or menu.
 */
#include "window_env.h"
#include "tools/testing/qt_pump.h"

#include "client/gui/named_ids.h"
#include "client/startup/client_log.h"

#include "ui/controls/layout_controls.h"
#include "ui/core/swidget.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace SOUI;

namespace client_test {

namespace {

// Set by SetUpWindowEnvironment; before that it is empty, the stream opens nothing and LogLines
// returns no lines.
std::string s_logFile;

// Hidden top-level widgets are skipped, so a control left in a closed box is not matched; the
// first visible match wins, nullptr when there is none.
QWidget* ShownControl(const char* name)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        for (QWidget* w : top->findChildren<QWidget*>(QString::fromLatin1(name))) {
            if (w->isVisible())
                return w;
        }
    }
    return nullptr;
}

std::wstring ControlText(const char* name)
{
    QWidget* w = ShownControl(name);
    // Every named control is taken to be an SWidget; its owner's window text is returned, or an
    // empty string when the control is not shown.
    return w ? static_cast<SWidget*>(w)->Owner()->GetWindowText().c_str() : std::wstring();
}

}  // namespace

void SetUpWindowEnvironment()
{
    const fs::path here = fs::current_path();
    // Removed and then recreated below, so the device library always starts from empty trees.
    fs::remove_all(here / "fake");
    // No recordings and no index from an earlier run.
    fs::remove_all(here / "BinData");
    // Every .xml and .unreadable file in the working folder goes, not only the index.
    for (const auto& e : fs::directory_iterator(here)) {
        if (e.path().extension() == ".xml" || e.path().extension() == ".unreadable")
            fs::remove(e.path());
    }
    fs::create_directories(here / "fake/sys/class/tty");
    fs::create_directories(here / "fake/dev");
    setenv("LODRAVIN_SYSFS", (here / "fake/sys").c_str(), 1);
    setenv("LODRAVIN_DEVDIR", (here / "fake/dev").c_str(), 1);

    fs::create_directories(here / "log");
    s_logFile = (here / "log/window_tests.txt").string();
    InitLog(fs::path(s_logFile).wstring());

    // Static, so the application outlives this call and lasts for the whole run.
    static SApplication app(nullptr, nullptr, L"SOUIHOST");
    UseLayoutControls();
    app.InitXmlNamedID(g_namedXmlIds, kNamedIdCount, TRUE);
    IResProvider* provider = nullptr;
    CreateResProvider(RES_FILE, reinterpret_cast<IObjRef**>(&provider));
    const std::wstring uires = fs::path(ECG_BIN_DIR "/uires").wstring();
    // A package that cannot be created, initialised or registered ends the run, since no window
    // could load its layout.
    if (!provider || !provider->Init(reinterpret_cast<WPARAM>(uires.c_str()), 0) ||
        !app.AddResProvider(provider, L"uidef:xml_init"))
        std::abort();
    provider->Release();
}

std::vector<std::string> LogLines()
{
    std::vector<std::string> lines;
    std::ifstream in(s_logFile);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> LogLinesSince(size_t mark)
{
    std::vector<std::string> all = LogLines();
    if (mark >= all.size())
        return {};
    return std::vector<std::string>(all.begin() + static_cast<long>(mark), all.end());
}

int FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from)
{
    // A start at or past the end finds nothing and gives -1.
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

bool PumpUntil(const std::function<bool()>& done, int ms)
{
    return ecg_testing::PumpEventsUntil(done, std::chrono::milliseconds(ms));
}

void AnswerNextBox(const char* button, ModalSeen* seen)
{
    // Polls from the event loop rather than pumping in a nested one, so that
    // a box opened by a later message is still found and answered.
    auto* timer = new QTimer;
    auto* waited = new QElapsedTimer;
    waited->start();
    // The button name is captured as a raw pointer, so the string must outlive the wait; after 10
    // s without the button the timer stops, nothing is clicked and seen is left untouched.
    QObject::connect(timer, &QTimer::timeout, [timer, waited, button, seen] {
        QWidget* b = ShownControl(button);
        if (!b && waited->elapsed() < 10000)
            return;
        timer->stop();
        timer->deleteLater();
        delete waited;
        if (!b)
            return;
        // The texts are read before the click, while the box is still shown.
        if (seen) {
            seen->text = ControlText("msgtext");
            seen->title = ControlText("msgtitle");
            for (const char* n : {"button1st", "button2nd", "button3rd"}) {
                if (ShownControl(n))
                    seen->buttons.push_back(ControlText(n));
            }
        }
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    });
    timer->start(20);
}

void ChooseNextMenuItem(const QString& text, bool* shown)
{
    // Runs at the next turn of the event loop, normally inside the menu's nested loop; PumpUntil
    // waits up to its default 5000 ms for a visible menu, and *shown stays unchanged when none
    // appears.
    QTimer::singleShot(0, [text, shown] {
        QMenu* menu = nullptr;
        PumpUntil([&menu] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                // When several menus are visible, the last one listed is used.
                if (auto* m = qobject_cast<QMenu*>(top); m && m->isVisible())
                    menu = m;
            }
            return menu != nullptr;
        });
        if (!menu)
            return;
        *shown = true;
        // When several items share the text, the last one becomes active; with no match, Return is
        // still pressed on whatever is active.
        for (QAction* a : menu->actions()) {
            if (a->text() == text)
                menu->setActiveAction(a);
        }
        QTest::keyClick(menu, Qt::Key_Return);
    });
}

}  // namespace client_test
