// The recordings index and list at clinic scale: builds program folders with
// N recordings (empty files with valid names and distinct times) or an index
// of N entries, and times the start-up path in each: index load, folder
// scan, list merge and sort, the first layout of the list in the main
// window's layout. Also an upload of a 32.6 MB recording through the local
// storage server with 1 and with 1,000 rows in the list. Prints figures; it
// asserts nothing.
//
// index_list_bench [work folder [case...]]   (default: ./index_list_bench.work,
// every case; the cases are scan, index and upload)
//
// Each case runs in a program folder of its own, in a copy of this program
// named Tolvan (so that the index is Tolvan.xml beside it), stopped after a
// time limit.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/core/client_messages.h"
#include "client/core/get_file.h"
#include "client/core/upload_handoff.h"
#include "client/gui/mc_adapter_file.h"
#include "client/gui/named_ids.h"
#include "client/startup/client_log.h"
#include "client_settings.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "tools/oss_server/oss_server.h"
#include "ui/souistd.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecordingSize = 32623150;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

long StatusKib(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return std::stol(line.substr(n));
    return -1;
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Twelve digits, year to minute: minute i after 2020-01-01 00:00.
std::string CreateTime(long i)
{
    long minutes = i;
    const long minute = minutes % 60;
    minutes /= 60;
    const long hour = minutes % 24;
    long day = minutes / 24;
    int year = 2020, month = 1;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (;;) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        const int len = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
        if (day < len)
            break;
        day -= len;
        if (++month > 12)
            month = 1, ++year;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02ld%02ld%02ld", year, month, day + 1, hour, minute);
    return buf;
}

std::string RecordName(long i)
{
    return "SN" + std::to_string(100000 + i % 97) + "_V1_U" + std::to_string(i) + "_" + CreateTime(i) + ".bin";
}

// The transfer does not look at the bytes: a file of zeros serves.
void MakeRecording(const fs::path& p, std::size_t size)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc);
    fs::resize_file(p, size);
}

// An index as the program writes it, every other entry uploaded.
void MakeIndex(const fs::path& p, long entries)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\"?>\n<tolvan>\n\t<bindata>\n";
    for (long i = 0; i < entries; ++i) {
        out << "\t\t<file DeviceName=\"SN" << 100000 + i % 97 << "\" VendorID=\"V1\" UserID=\"U" << i
            << "\" CreateTime=\"" << CreateTime(i) << "\"";
        if (i % 2)
            out << " UpdateTime=\"2024-03-05 08:00:00\"";
        out << " />\n";
    }
    out << "\t</bindata>\n</tolvan>\n";
}

// The application, the client's UI package and the client log, as the
// program sets them up before its main window.
void SetUpApplication(int& argc, char** argv)
{
    static QApplication qapp(argc, argv);
    static SOUI::SApplication app(nullptr, nullptr, L"SOUIHOST");
    SOUI::UseLayoutControls();
    app.InitXmlNamedID(g_namedXmlIds, kNamedIdCount, TRUE);
    SOUI::IResProvider* provider = nullptr;
    SOUI::CreateResProvider(SOUI::RES_FILE, reinterpret_cast<SOUI::IObjRef**>(&provider));
    const std::wstring uires = fs::path(ECG_BIN_DIR "/uires").wstring();
    if (!provider || !provider->Init(reinterpret_cast<WPARAM>(uires.c_str()), 0) ||
        !app.AddResProvider(provider, L"uidef:xml_init")) {
        std::fprintf(stderr, "UI package %s unreadable\n", ECG_BIN_DIR "/uires");
        std::exit(2);
    }
    provider->Release();
    fs::create_directories(fs::path(WideToUtf8(GetModulePath(false))) / "log");
    InitLog(GetModulePath(false) + L"log/bench.txt");
}

struct Window {
    SOUI::SHostWnd host{L"LAYOUT:XML_MAINWND"};
    SOUI::SMCListView* list = nullptr;
    CMcAdapterFile* adapter = nullptr;
};

// The start-up path of the index and the list, each step timed.
int RunStartup(const char* label, long n, int argc, char** argv)
{
    const auto start = Clock::now();
    SetUpApplication(argc, argv);
    const double setup = Seconds(start);
    const long rssEmpty = StatusKib("VmRSS:");

    auto t = Clock::now();
    CGetFile index;
    index.Init();
    const double load = Seconds(t);
    const long rssIndex = StatusKib("VmRSS:");
    t = Clock::now();
    auto&& records = index.GetFile();
    const double scan = Seconds(t);

    Window w;
    if (w.host.Create(nullptr) == nullptr)
        return 3;
    w.list = w.host.FindChildByName2<SOUI::SMCListView>(L"mclv_test");
    w.adapter = new CMcAdapterFile;
    t = Clock::now();
    w.adapter->AddFileToList(std::move(records));
    const double merge = Seconds(t);
    t = Clock::now();
    w.list->SetAdapter(w.adapter);
    w.adapter->Release();
    w.host.ShowWindow(SW_SHOW);
    QApplication::processEvents();
    const double layout = Seconds(t);
    const double shown = Seconds(start);
    const long rss = StatusKib("VmRSS:");
    const int rows = w.adapter->getCount();
    t = Clock::now();
    w.host.DestroyWindow();
    std::printf("%-8s N=%-7ld rows=%-7d setup %6.3f  load %7.3f  scan %7.3f  merge+sort %7.3f  layout %7.3f  "
                "shown %7.3f s  RSS %6ld MiB (before index %ld MiB)\n",
                label, n, rows, setup, load, scan, merge, layout, shown, rss / 1024, rssEmpty / 1024);
    if (n >= 100000) {
        // Resident bytes per entry: of the loaded index alone, and of the
        // index and the list together once the window shows it (below some
        // 100,000 entries the window's own memory hides them).
        std::printf("%-8s N=%-7ld index %6ld B/entry  index and list %6ld B/entry  peak %6ld B/entry\n", label, n,
                    (rssIndex - rssEmpty) * 1024 / n, (rss - rssEmpty) * 1024 / n,
                    (StatusKib("VmHWM:") - rssEmpty) * 1024 / n);
    }
    std::fflush(stdout);
    return 0;
}

class Target : public SOUI::IMessageTarget {
public:
    Target() : m_hwnd(SOUI::RegisterMessageTarget(this)) {}
    ~Target() override { SOUI::UnregisterMessageTarget(m_hwnd); }
    LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override
    {
        if (msg == UM_UPLOAD_PROGRESS)
            ++progress;
        if (handoff)
            handoff->HandleMessage(msg, wp, lp);
        return 0;
    }
    HWND hwnd() const { return m_hwnd; }
    CUploadHandoff* handoff = nullptr;
    int progress = 0;

private:
    HWND m_hwnd;
};

// One upload through a row's button with `rows` rows in the list, shown.
int RunUpload(long rows, int argc, char** argv)
{
    SetUpApplication(argc, argv);
    const fs::path here = WideToUtf8(GetModulePath(false));
    fs::create_directories(here / "store");
    ossserver::OssServer server(
        {(here / "store").string(), ECG_OSS_BUCKET, ECG_OSS_ACCESS_KEY_ID, ECG_OSS_ACCESS_KEY_SECRET, 0});
    if (!server.start())
        return 4;
    CGetFile index;
    index.Init();
    Window w;
    if (w.host.Create(nullptr) == nullptr)
        return 3;
    w.list = w.host.FindChildByName2<SOUI::SMCListView>(L"mclv_test");
    w.adapter = new CMcAdapterFile;
    w.list->SetAdapter(w.adapter);
    w.adapter->Release();
    w.adapter->AddFileToList(index.GetFile());
    w.host.ShowWindow(SW_SHOW);
    QApplication::processEvents();

    Target target;
    g_hMainWnd = target.hwnd();
    COSSUpdateFile engine("http://127.0.0.1:" + std::to_string(server.port()));
    bool done = false;
    CUploadHandoff::Services services;
    services.notify = [](const std::string&, const std::string&, const std::string&) {};
    services.messageBox = [&done](HWND, const std::wstring&, const std::wstring&) { done = true; };
    services.now = [] { return std::wstring(L"2026-01-01 00:00:00"); };
    CUploadHandoff handoff(target.hwnd(), engine, index, w.adapter, services);
    target.handoff = &handoff;

    // The recording to upload is the newest: the first row.
    SOUI::SButton button;
    button.SetUserData(0);
    SOUI::EventCmd evt(&button);
    const auto t = Clock::now();
    const double cpu0 = CpuSeconds();
    w.adapter->OnButtonClick(&evt);
    while (!done)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    const double wall = Seconds(t);
    const double cpu = CpuSeconds() - cpu0;
    const bool stamped = !w.adapter->GetRecord(0).UpdateTime.empty();
    std::printf("upload   rows=%-7ld %.1f MB  %7.3f s  CPU %7.3f s  progress messages %d  %s\n", rows,
                kRecordingSize / 1e6, wall, cpu, target.progress, stamped ? "stamped" : "NOT STAMPED");
    std::fflush(stdout);
    target.handoff = nullptr;
    g_hMainWnd = nullptr;
    w.host.DestroyWindow();
    return 0;
}

// Runs one case in its own program folder, a copy of this program; prints
// a line of its own when the case does not end within limit seconds.
void RunCase(const fs::path& self, const fs::path& folder, const std::vector<std::string>& args, int limit)
{
    const fs::path program = folder / "Tolvan";
    std::error_code ec;
    if (!fs::exists(program)) {
        fs::create_hard_link(self, program, ec);
        if (ec)
            fs::copy_file(self, program);
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(limit));
        // The machine is shared: a case that would take more ends instead.
        const rlimit mem{6UL << 30, 6UL << 30};
        setrlimit(RLIMIT_AS, &mem);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        std::printf("%-8s %s=%-7s stopped: no window after %d s\n", args[1].c_str(), args[1] == "upload" ? "rows" : "N",
                    args[2].c_str(), limit);
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("%-8s %s: failed (status %d)\n", args[1].c_str(), args[2].c_str(), status);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string(argv[1]) == "--case") {
        const std::string what = argv[2];
        const long n = std::atol(argv[3]);
        const int rc = what == "upload" ? RunUpload(n, argc, argv) : RunStartup(what.c_str(), n, argc, argv);
        // The index has been saved; the application objects are left to the
        // end of the process.
        std::fflush(stdout);
        _exit(rc);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path work = argc > 1 ? fs::absolute(argv[1]) : fs::current_path() / "index_list_bench.work";
    const int limit = std::getenv("BENCH_LIMIT") ? std::atoi(std::getenv("BENCH_LIMIT")) : 120;
    fs::remove_all(work);
    std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
    auto wanted = [&only](const std::string& name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };

    auto folder = [&work](const std::string& name) {
        const fs::path f = work / name;
        fs::create_directories(f / "BinData");
        return f;
    };
    for (long n : {0L, 1000L, 10000L, 100000L}) {
        if (!wanted("scan"))
            break;
        const fs::path f = folder("scan-" + std::to_string(n));
        for (long i = 0; i < n; ++i)
            std::ofstream(f / "BinData" / RecordName(i));
        RunCase(self, f, {"--case", "folder", std::to_string(n)}, limit);
        // The second start: the index written by the first knows them all.
        RunCase(self, f, {"--case", "again", std::to_string(n)}, limit);
        fs::remove_all(f);
    }
    if (wanted("index")) {
        const long n = 460000;
        const fs::path f = folder("index-" + std::to_string(n));
        MakeIndex(f / "Tolvan.xml", n);
        RunCase(self, f, {"--case", "index", std::to_string(n)}, limit);
        fs::remove_all(f);
    }
    for (long rows : {1L, 1000L}) {
        if (!wanted("upload"))
            break;
        const fs::path f = folder("upload-" + std::to_string(rows));
        for (long i = 0; i + 1 < rows; ++i)
            std::ofstream(f / "BinData" / RecordName(i));
        MakeRecording(f / "BinData" / RecordName(rows + 100000), kRecordingSize);
        RunCase(self, f, {"--case", "upload", std::to_string(rows)}, limit * 2);
        fs::remove_all(f);
    }
    fs::remove_all(work);
    return 0;
}
