/*
 * Implements the client's main window: OnInitDialog brings the client up and OnClose takes it
 * down, while the tray, size, timer and custom-message handlers keep it running in between.
 * Start-up proceeds in a fixed order. It adds the tray icon, then gives the list view its adapter,
 * then publishes g_hMainWnd and builds the upload hand-off on that adapter. After that it loads
 * the recordings index, starts the time worker and initialises the device library, and only then
 * begins the one-second device poll. The device driver reaches back into this window through the
 * IDeviceView overrides at the end to set control text, visibility and progress, and to refill the
 * list.
 */
#include "client/gui/main_dlg.h"

#include "common/main_log.h"
#include "device/lodravin.h"

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

using namespace SOUI;

namespace {

// A BinData/ folder that cannot be created shows its path in a message box
// captioned "创建文件夹失败!!!!!" (no owner, OK button); until then it goes
// to standard error.
void InstallCreateDirectoryFailureBox()
{
    COMMON::CPathUtil::SetCreateDirectoryFailureNotice(
        [](const std::wstring& path) { MessageBoxW(nullptr, path.c_str(), L"创建文件夹失败!!!!!", MB_OK); });
}

// The hand-off's notification and clock, and its messages in the UI layer's
// message box.
CUploadHandoff::Services UploadServices()
{
    // Starts from the hand-off's default services and swaps in only the message box, so the
    // hand-off's messages appear in the UI layer's box.
    CUploadHandoff::Services services = CUploadHandoff::DefaultServices();
    services.messageBox = [](HWND owner, const std::wstring& text, const std::wstring& title) {
        SMessageBox(owner, text.c_str(), title.c_str(), MB_OK);
    };
    return services;
}

}  // namespace

// The device driver is given this window as its IDeviceView, so the driver's state changes come
// back through SetControlText, SetControlVisible, SetReadProgress, ShowMessage and AddFileToList.
CMainDlg::CMainDlg() : SHostWnd(L"LAYOUT:XML_MAINWND"), m_device(*this) {}

CMainDlg::~CMainDlg()
{
    // The tray icon is hidden, the device is marked disconnected and the time worker is stopped
    // before any member is destroyed.
    m_trayIcon.Hide();
    m_device.SetDisconnected();
    m_timeSync.Stop();
}

CMcAdapterFile* CMainDlg::Adapter() const
{
    // Null when the layout has no list named mclv_test, or before OnInitDialog has set the
    // adapter; the cast relies on OnInitDialog being the only place that sets it.
    auto* list = FindChildByName2<SMCListView>(L"mclv_test");
    return list ? static_cast<CMcAdapterFile*>(list->GetAdapter()) : nullptr;
}

int CMainDlg::OnCreate(void*)
{
    // Left unhandled so that SHostWnd's own creation handling still runs.
    SetMsgHandled(FALSE);
    return 0;
}

BOOL CMainDlg::OnInitDialog(HWND, LPARAM)
{
    // Set first, so that OnSize handles no resize that arrives before the layout exists.
    m_bLayoutReady = TRUE;

    m_trayIconImage.hIcon = SApplication::getSingleton().LoadIcon(L"ICON_LOGO", 16, 0, FALSE);
    m_trayIcon.Create(m_hWnd, m_trayIconImage.hIcon);
    // Whether the icon really appeared decides later whether btn_min hides the window or minimises
    // it.
    m_bTrayShown = m_trayIcon.Show() != FALSE;
    if (!m_bTrayShown) {
        // A desktop without a tray: the window gets a taskbar button, so
        // that btn_min can minimise it to somewhere it comes back from.
        MAINLOG_INFO(L"no system tray: the minimise button minimises instead of hiding");
        if (QWidget* top = TopWidget())
            top->setWindowFlag(Qt::Tool, false);
    }

    if (auto* list = FindChildByName2<SMCListView>(L"mclv_test")) {
        // The adapter has to exist before the upload hand-off is built, because the hand-off takes
        // Adapter() as its list.
        auto* adapter = new CMcAdapterFile;
        list->SetAdapter(adapter);
        adapter->Release();
    }

    // The adapter's upload button posts to this handle and uses it as its message-box owner, so it
    // is set before anything can be clicked.
    g_hMainWnd = m_hWnd;
    // A BinData/ folder that cannot be created is shown to the user from now on.
    InstallCreateDirectoryFailureBox();
    m_upload = std::make_unique<CUploadHandoff>(m_hWnd, m_ossUpdateFile, m_getFile, Adapter(), UploadServices());
    // Only an out-of-memory failure to read the index is shown to the user; any other failure goes
    // on with whatever the index holds.
    if (!m_getFile.Init() && m_getFile.LastLoadFailure() == CGetFile::LoadFailure::OutOfMemory)
        SMessageBox(m_hWnd,
                    L"上传记录索引文件过大，本机内存不足，无法读取。该文件已原样保留，本次运行不会修改它；"
                    L"请关闭其他程序后重新启动本程序。",
                    L"温馨提示", MB_OK);
    // Started with 0 here; OnTimeCheck restarts it with 1 once the user agrees to correct the
    // clock.
    m_timeSync.Start(g_hMainWnd, 0);

    const int r = PatchDll_Init();
    MAINLOG_INFO(L"sdk 初始化 PatchDll_Init ret:" << r);
    // The library is initialised first, so that the driver can ask it about unfinished files and
    // the device state.
    m_device.ReportUnfinishedFiles();

    SetControlVisible(L"power_animateimg", false);
    SetControlVisible(L"power_img", true);
    // One immediate check, then one every kDeviceStatePeriodMs (1000 ms) through
    // TIMER_DEVICE_STATE.
    m_device.CheckDeviceState();
    AddFileToList();
    SetTimer(TIMER_DEVICE_STATE, kDeviceStatePeriodMs);
    return 0;
}

void CMainDlg::OnClose()
{
    // A recording whose save failed lives only in the library's memory.
    if (PatchDll_StopReceive() > 0 &&
        SMessageBox(m_hWnd, L"本次数据尚未保存成功，退出程序将丢失这些数据。是否仍要退出？", L"温馨提示", MB_YESNO) !=
            IDYES)
        return;
    // The poll timer is killed before the library is closed, so OnTimer never polls a library
    // being torn down; the upload engine stops last, just before the window goes.
    KillTimer(TIMER_DEVICE_STATE);
    m_device.ClearComPort();
    PatchDll_CloseLog();
    int r = PatchDll_CloseComPort();
    MAINLOG_INFO(L"sdk 关闭串口接口 PatchDll_CloseComPort() ret:" << r);
    r = PatchDll_Release();
    MAINLOG_INFO(L"sdk 动态库资源释放接口 PatchDll_Release() ret:" << r);
    m_ossUpdateFile.stop();
    DestroyWindow();
}

void CMainDlg::OnSize(UINT nType, int, int)
{
    // Left unhandled so the framework also lays out at the new size.
    SetMsgHandled(FALSE);
    if (!m_bLayoutReady)
        return;
    SWindow* btnMax = FindChildByName(L"btn_max");
    SWindow* btnRestore = FindChildByName(L"btn_restore");
    if (!btnMax || !btnRestore)
        return;
    // A minimise leaves both buttons as they were.
    if (nType == SIZE_MAXIMIZED) {
        btnRestore->SetVisible(TRUE);
        btnMax->SetVisible(FALSE);
    } else if (nType == SIZE_RESTORED) {
        btnRestore->SetVisible(FALSE);
        btnMax->SetVisible(TRUE);
    }
}

LRESULT CMainDlg::OnTrayNotify(LPARAM mouseMessage)
{
    if (mouseMessage == WM_LBUTTONDOWN) {
        if (IsWindowVisible()) {
            // Hiding also drops the topmost state that BringToFront set.
            ShowWindow(SW_HIDE);
            SetWindowPos(HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
        } else {
            BringToFront();
        }
    } else if (mouseMessage == WM_RBUTTONDOWN) {
        SMenu menu;
        menu.LoadMenu(L"menu_tray", L"smenu");
        POINT pt{};
        GetCursorPos(&pt);
        // The chosen item comes back as a WM_COMMAND with code 0, which OnCommand passes to
        // OnMenuCommand.
        menu.TrackPopupMenu(0, pt.x, pt.y, m_hWnd, nullptr);
    }
    return 0;
}

void CMainDlg::OnMenuCommand(int id)
{
    // Posting WM_CLOSE sends exit through OnClose, so the unsaved-data question is still asked.
    if (id == static_cast<int>(kTrayMenuExit))
        PostMessage(WM_CLOSE, 0, 0);
}

void CMainDlg::OnTimer(uintptr_t id)
{
    if (id == TIMER_DEVICE_STATE)
        m_device.CheckDeviceState();
    else
        SetMsgHandled(FALSE);
}

void CMainDlg::OnBtnMin() { ShowWindow(m_bTrayShown ? SW_HIDE : SW_MINIMIZE); }

void CMainDlg::BringToFront()
{
    // A window minimised for want of a tray comes back in its former size.
    if (QWidget* top = TopWidget(); top && IsIconic())
        top->setWindowState(top->windowState() & ~Qt::WindowMinimized);
    ShowWindow(SW_SHOW);
    // Topmost keeps the window over others until a tray click hides it again.
    SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
}

LRESULT CMainDlg::OnCustomMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case UM_UPLOAD_PROGRESS:
    case UM_UPLOAD_SUCCESS:
    case UM_UPLOAD_FAILED:
        // Results that arrive before OnInitDialog has made the hand-off are dropped.
        if (m_upload)
            m_upload->HandleMessage(msg, wParam, lParam);
        break;
    case UM_TIME_CHECK:
        MAINLOG_INFO(L"time通知 wp:" << wParam);
        OnTimeCheck(wParam);
        break;
    case UM_ACTIVATE_INSTANCE:
        MAINLOG_INFO(L"single instance: a second start asks for this window, it comes to the front");
        BringToFront();
        break;
    case UM_LIST_UPLOAD:
        // The key is rebuilt from the two 32-bit halves that the adapter's OnButtonClick posted:
        // the low half in wParam and the high half in lParam.
        MAINLOG_INFO(L"list通知 点击上传wp:" << RecordKey(static_cast<int>(static_cast<uint32_t>(wParam)),
                                                          static_cast<int>(static_cast<uint32_t>(lParam))));
        if (m_upload)
            m_upload->HandleMessage(msg, wParam, lParam);
        break;
    default:
        break;
    }
    return 0;
}

void CMainDlg::OnTimeCheck(WPARAM code)
{
    // Code 0 offers to correct the clock and code 1 reports a failed correction; any other code is
    // ignored.
    if (code == 0) {
        const int answer =
            SMessageBox(m_hWnd, L"检查到本机时间与网络服务器时间相差较大，可能会导致上传失败，请问是否校准本地时间？",
                        L"温馨提示", MB_YESNO);
        if (answer == IDYES) {
            // Stopped before the restart so only one worker runs.
            m_timeSync.Stop();
            m_timeSync.Start(m_hWnd, 1);
        }
    } else if (code == 1) {
        SMessageBox(m_hWnd, L"自动校正系统时间失败，错误原因: 权限不足.", L"温馨提示", MB_OK);
    }
}

void CMainDlg::SetControlText(const wchar_t* name, const std::wstring& text)
{
    if (SWindow* w = FindChildByName(name))
        w->SetWindowText(text.c_str());
}

void CMainDlg::SetControlVisible(const wchar_t* name, bool visible)
{
    if (SWindow* w = FindChildByName(name))
        w->SetAttribute(L"visible", visible ? L"1" : L"0");
}

void CMainDlg::SetReadProgress(int percent)
{
    if (auto* bar = FindChildByName2<SProgress>(L"read_file_process"))
        bar->SetValue(percent);
}

void CMainDlg::ShowMessage(const std::wstring& text) { SMessageBox(m_hWnd, text.c_str(), L"温馨提示", MB_OK); }

void CMainDlg::AddFileToList()
{
    CMcAdapterFile* adapter = Adapter();
    if (!adapter)
        return;
    // Stays false both when the adapter reports -1 and when copying the records throws.
    bool complete = false;
    try {
        complete = adapter->AddFileToList(m_getFile.GetFile()) == 0;
    } catch (const std::bad_alloc&) {
        // No memory for the copy of the records the list is made from.
    }
    if (!complete) {
        MAINLOG_ERROR(L"CMainDlg::AddFileToList() 内存不足, 列表中只有 " << adapter->getCount() << L" 条记录");
        // The user hears about an incomplete list once per window; later incomplete loads are only
        // logged.
        if (!m_bToldListIncomplete) {
            m_bToldListIncomplete = true;
            SMessageBox(m_hWnd, L"本机内存不足，部分数据记录未能显示在列表中。请关闭其他程序后重新启动本程序。",
                        L"温馨提示", MB_OK);
        }
    }
    MAINLOG_INFO(L"CMainDlg::AddFileToList() 将BinData中的文件添加到列表中 获取文件数量 cout:" << adapter->getCount());
    // The adapter has just sorted newest first, which is the order the list
    // is re-sorted to here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
