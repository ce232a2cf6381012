/*
 * CDeviceDriver follows the patch library by polling and mirrors it in m_view. CheckDeviceState is
 * the poll step: it reads the library's state, opens or closes the port, refreshes power,
 * identifiers and progress, and reports a save seen for the first time. Every poll then ends in
 * FollowTransfer, which watches the library's save result. OnBtnControl is the button's entry and
 * starts a transfer through StartDeviceRead. They share m_bConnected (a port this class opened),
 * m_nButtonState (0 or 1, set only by SetMainButton), m_nSaveResult (the last PatchDll_StopReceive
 * result) and m_nLastDeviceState.
 */
#include "client/core/device_driver.h"

#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/serial_ports.h"
#include "common/text_codec.h"
#include "device/lodravin.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// A getter's text: the buffer is zeroed first, so the text ends at the first
// zero byte. The library's 8-bit text is UTF-8.
std::wstring BufferText(const char* buffer) { return Utf8ToWide(std::string(buffer, strnlen(buffer, 260))); }

// For example, 57 gives "57%".
std::wstring Percent(int value)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%d%%", value);
    return text;
}

// What the user is told when the library could not write a recording: why,
// that it is kept, and what to do.
std::wstring SaveFailureText(int error)
{
    std::wstring why;
    std::wstring remedy;
    // error is an errno value. The disk-full pair, the permission and read-only trio, and any
    // other code (shown by number) each get their own reason and remedy.
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        why = L"磁盘空间不足";
        remedy = L"请清理磁盘空间";
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        why = L"数据文件夹不可写入";
        remedy = L"请确认程序所在的文件夹可以写入";
        break;
    default:
        why = L"写入文件出错(错误码" + std::to_wstring(error) + L")";
        remedy = L"请检查磁盘";
        break;
    }
    return L"数据保存失败，原因: " + why + L"。本次数据已保留在程序中，" + remedy +
           L"后点击“开始获取数据”重新保存，保存完成之前请不要关闭程序!!!";
}

}  // namespace

// Appends to list without clearing it.
void EnumSerialPorts(std::vector<std::wstring>& list)
{
    for (const std::string& name : ListSerialPortNames())
        list.push_back(Utf8ToWide(name));
}

void CDeviceDriver::CheckDeviceState()
{
    const int s = PatchDll_GetState();
    MAINLOG_INFO(L"sdk 动态库当前状态获取接口 PatchDll_GetState() ret" << s);
    // A state change between two polls; UpdateDeviceInfo and ReadFileSuccess rely on it.
    const bool changed = s != m_nLastDeviceState;
    if (changed)
        m_nLastDeviceState = s;

    switch (s) {
    case LODRAVIN_STATE_CLOSED:
        // Connected and closed: the library left a port that hung up. It is
        // released before the search, so that a cradle plugged in again can
        // have its old name, and the gone patch's values leave the panel
        // even when no port is listed any more.
        if (m_bConnected) {
            CloseDevice();
            if (OpenDeviceComPort() == kNoPortListed)
                SwitchPanel(false);
            break;
        }
        // Not connected: each poll in this state searches the ports again.
        OpenDeviceComPort();
        break;
    case LODRAVIN_STATE_PORT_OPEN:
        // The port is closed and m_bConnected cleared, so a later CLOSED state searches anew
        // instead of taking the connected branch.
        CloseDevice();
        break;
    case LODRAVIN_STATE_INFO_READY:
    case LODRAVIN_STATE_RECEIVE_STARTED:
        // Identifiers are read again only on the poll where the state changed; power on every
        // poll.
        UpdateDeviceInfo(changed);
        break;
    case LODRAVIN_STATE_RECEIVING:
        // -1 makes UpdateReadProgress ask the library for its progress.
        UpdateReadProgress(-1);
        UpdateDeviceInfo(false);
        break;
    case LODRAVIN_STATE_SAVING:
        UpdateDeviceInfo(false);
        break;
    case LODRAVIN_STATE_SAVED:
        // Only on the first poll in SAVED, so a recording is listed once per save.
        if (changed)
            ReadFileSuccess();
        UpdateDeviceInfo(false);
        break;
    default:
        break;
    }
    FollowTransfer(s);
}

// A positive save result shows its message once per failure. With results 28, 28, 0 over three
// polls, only the first shows it; m_nSaveResult follows every poll.
void CDeviceDriver::FollowTransfer(int state)
{
    const int result = PatchDll_StopReceive();
    const int before = m_nSaveResult;
    m_nSaveResult = result;
    if (result > 0) {
        if (before <= 0) {
            MAINLOG_INFO(L"sdk 数据保存失败,数据保留在动态库中 PatchDll_StopReceive() ret:" << result);
            SetMainButton(0);
            m_view.ShowMessage(SaveFailureText(result));
        }
        return;
    }
    // The end of a transfer is looked for only while the button is in state 1 and the library does
    // not report -1.
    if (m_nButtonState != 1 || result == -1)
        return;
    if (state == LODRAVIN_STATE_CLOSED || state == LODRAVIN_STATE_PORT_OPEN || state == LODRAVIN_STATE_INFO_READY) {
        // Left without state 6 being seen: lifted, hung up, or saved (again)
        // between two polls. A file written meanwhile is listed.
        MAINLOG_INFO(L"CMainDlg::FollowTransfer() 传输已结束 state:" << state);
        m_view.AddFileToList();
        SetMainButton(0);
    }
}

void CDeviceDriver::ReportUnfinishedFiles()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // The loop stops at the first error; a missing folder lists nothing.
    for (fs::directory_iterator it(fs::path(GetBinDataDir()), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".part" || !it->is_regular_file(ec))
            continue;
        const uintmax_t size = it->file_size(ec);
        MAINLOG_INFO(L"CMainDlg::ReportUnfinishedFiles() BinData中有未写完的数据文件(保留,不删除) file:"
                     << Utf8ToWide(path.filename().string()) << L" size:" << static_cast<unsigned long long>(size));
    }
}

// Tries the listed ports in order at kBaudRate and keeps the first that the library does not
// refuse with -1. It returns kNoPortListed, kNoPortAccepted or kPortOpened.
int CDeviceDriver::OpenDeviceComPort()
{
    std::vector<std::wstring> ports;
    EnumSerialPorts(ports);
    if (ports.empty())
        return kNoPortListed;

    int result = kNoPortAccepted;
    for (const std::wstring& port : ports) {
        const std::string name = WideToUtf8(port);
        if (PatchDll_OpenComPort(name.c_str(), kBaudRate) != -1) {
            m_szComPort = port;
            result = kPortOpened;
            break;
        }
    }
    if (result == kPortOpened)
        HandleInitSuccess();
    else
        SwitchPanel(false);
    return result;
}

void CDeviceDriver::HandleInitSuccess()
{
    MAINLOG_INFO(L"CMainDlg::HandleInitSuccess() sdk 串口打开成功");
    m_bConnected = true;
    SwitchPanel(true);
    m_view.SetControlText(L"text_port", m_szComPort);
    m_view.SetControlText(L"text_status", L"打开");
}

// The two panels are shown one at a time: values when true, the picture panel when false.
void CDeviceDriver::SwitchPanel(bool showValues)
{
    m_view.SetControlVisible(L"panel_setting", !showValues);
    m_view.SetControlVisible(L"panel_show", showValues);
    MAINLOG_INFO(L"CMainDlg::SwitchPanel 切换上方显示窗口(false 图片窗口, true 显示值窗口) status:" << showValues);
}

// m_bConnected is cleared whatever the close returns.
void CDeviceDriver::CloseDevice()
{
    UpdateReadProgress(0);
    const int r = PatchDll_CloseComPort();
    MAINLOG_INFO(L"sdk 关闭串口接口 PatchDll_CloseComPort() ret:" << r);
    m_bConnected = false;
    m_view.SetControlVisible(L"power_animateimg", false);
    m_view.SetControlVisible(L"power_img", true);
}

void CDeviceDriver::OnBtnControl()
{
    // Any state other than 0 or 1 does nothing.
    if (m_nButtonState == 0)
        StartDeviceRead();
    else if (m_nButtonState == 1)
        m_view.ShowMessage(L"数据传输过程中不能进行停止操作，请稍候!!!");
}

void CDeviceDriver::StartDeviceRead()
{
    // The order matters: a failed save waiting in the library comes first, then a busy library
    // (-1), then the connection, then the state.
    const int saved = PatchDll_StopReceive();
    if (saved > 0) {
        // A recording that could not be written waits in the library: the
        // button asks for its save again; no transfer starts before.
        const int r = PatchDll_StartReceive();
        MAINLOG_INFO(L"sdk 重新保存数据 PatchDll_StartReceive() ret:" << r);
        // -1 is not positive, so a second failure of this save counts as new in FollowTransfer and
        // shows its message again.
        m_nSaveResult = -1;
        SetMainButton(1);
        return;
    }
    if (saved == -1) {
        m_view.ShowMessage(L"正在传输数据,请稍后再试!!!");
        return;
    }
    if (!m_bConnected && OpenDeviceComPort() != kPortOpened) {
        m_view.ShowMessage(L"没有检查到COM口，请确认设备已经连接!!!");
        return;
    }
    const int s = PatchDll_GetState();
    MAINLOG_INFO(L"sdk 动态库当前状态获取接口 PatchDll_GetState() ret" << s);
    switch (s) {
    case LODRAVIN_STATE_CLOSED:
        m_view.ShowMessage(L"COM口打开失败，请重新拔插设备!!!");
        // No close: with m_bConnected false, the next CLOSED poll searches the ports.
        m_bConnected = false;
        break;
    case LODRAVIN_STATE_PORT_OPEN:
        m_view.ShowMessage(L"心电贴主机和充电器正在通信配对,请稍后再试!!!");
        CloseDevice();
        break;
    case LODRAVIN_STATE_INFO_READY: {
        const int r = PatchDll_StartReceive();
        MAINLOG_INFO(L"sdk 启动传输接口 PatchDll_StartReceive() ret:" << r);
        if (r == 0) {
            SetMainButton(1);
        } else {
            m_view.ShowMessage(L"启动传输接口失败，请尝试重新拔插设备!!!");
            CloseDevice();
        }
        break;
    }
    case LODRAVIN_STATE_RECEIVE_STARTED:
    case LODRAVIN_STATE_RECEIVING:
    case LODRAVIN_STATE_SAVING:
        m_view.ShowMessage(L"正在传输数据,请稍后再试!!!");
        break;
    case LODRAVIN_STATE_SAVED:
        m_view.ShowMessage(L"本次传输已经完成,请重新拔插设备再试!!!");
        break;
    default:
        break;
    }
}

void CDeviceDriver::SetMainButton(int state)
{
    MAINLOG_INFO(L"CMainDlg::SetMainButton 切换按钮状态,当前状态:" << m_nButtonState << L", 切换之后状态:" << state);
    const wchar_t* label = L"取消";
    if (state == 0) {
        m_view.SetReadProgress(0);
        m_view.SetControlText(L"text_process", L" ");
        label = L"开始获取数据";
    }
    m_view.SetControlText(L"btn_contorl", label);
    m_nButtonState = state;
}

void CDeviceDriver::UpdateDeviceInfo(bool refreshIdentifiers)
{
    int p = PatchDll_GetPower();
    if (p == -1)
        return;
    // Above 95 counts as full. 96 shows 100% with the still image; 80 shows the animated one.
    if (p > 95)
        p = 100;
    const bool charging = p < 100;
    m_view.SetControlVisible(charging ? L"power_img" : L"power_animateimg", false);
    m_view.SetControlVisible(charging ? L"power_animateimg" : L"power_img", true);
    MAINLOG_INFO(L"sdk PatchDll_GetPower 电量获取:" << p);
    m_view.SetControlText(L"text_power", Percent(p));
    if (!refreshIdentifiers)
        return;

    char buffer[260];
    // The buffer is zeroed before each getter, so BufferText finds its end within the 260 bytes.
    auto read = [&buffer](int (*getter)(char*)) {
        std::memset(buffer, 0, sizeof buffer);
        return getter(buffer) != -1;
    };
    // The reads are chained: the first failing getter ends the refresh, and the later fields keep
    // their old text.
    if (!read(PatchDll_GetUserID))
        return;
    m_view.SetControlText(L"text_id", BufferText(buffer));
    if (!read(PatchDll_GetVendorID))
        return;
    m_view.SetControlText(L"text_fid", BufferText(buffer));
    if (!read(PatchDll_GetDeviceSN))
        return;
    m_view.SetControlText(L"text_sn", BufferText(buffer));
    MAINLOG_INFO(L"sdk PatchDll_GetDeviceSN 设备SD sn:" << BufferText(buffer));
    if (!read(PatchDll_GePatchFirmware))
        return;

    const int status = PatchDll_GetPatchStatus();
    if (status == -1)
        return;
    MAINLOG_INFO(L"sdk PatchDll_GetPatchStatus 心电贴主机状态获取接口(0表示正常,其他表示异常) dwRet:" << status);

    int bOnCharge = 0;
    int bPaired = 0;
    if (PatchDll_GetChargerStatus(&bOnCharge, &bPaired) == -1)
        return;
    MAINLOG_INFO(
        L"sdk PatchDll_GetChargerStatus 心电贴充电器状态获取接口 bOnCharge：TRUE表示正在充电；FALSE表示没有主机充电:"
        << bOnCharge << L"; bPaired：TRUE表示主机和充电器配对成功，可以启动传输；FALSE表示主机和充电器未配对成功:"
        << bPaired);

    if (!read(PatchDll_GetChargerFirmware))
        return;
    MAINLOG_INFO(L"sdk PatchDll_GetChargerFirmware 心电贴充电器固件版本号获取接口:" << BufferText(buffer));
    if (!read(PatchDll_GetDllVersion))
        return;
    MAINLOG_INFO(L"sdk PatchDll_GetDllVersion 动态库版本号获取接口:" << BufferText(buffer));
}

// The library's value is divided by 100 as unsigned. 5723 gives 57. Any other negative value
// becomes huge, for example -2 gives 42949672, which UpdateReadProgress then drops as out of
// range.
int LibraryProgressPercent(int progress)
{
    if (progress == -1)
        return -1;
    return static_cast<int>(static_cast<uint32_t>(progress) / 100u);
}

void CDeviceDriver::UpdateReadProgress(int percent)
{
    if (percent == -1) {
        percent = LibraryProgressPercent(PatchDll_GetProgress());
        if (percent == -1)
            return;
    }
    if (percent < 0 || percent > 100)
        return;
    m_view.SetReadProgress(percent);
    // 0 empties the percent text instead of writing "0%".
    if (percent != 0) {
        MAINLOG_INFO(L"sdk通知 文件读取进度wp:" << percent);
        m_view.SetControlText(L"text_process", Percent(percent));
    } else {
        m_view.SetControlText(L"text_process", L"");
    }
}

void CDeviceDriver::ReadFileSuccess()
{
    MAINLOG_INFO(L"CMainDlg::ReadFileSuccess() 从设备读取文件成功");
    UpdateReadProgress(100);
    m_view.AddFileToList();
    // The button returns to state 0 only when a transfer was running.
    if (m_nButtonState == 1) {
        MAINLOG_INFO(L"sdk 停止传输，关闭COM口 m_clsLodravinHelper.Stop() ");
        SetMainButton(0);
    }
}
