/*
 * Turns the window messages of an upload into work on the recordings list, the index and the
 * upload engine. HandleMessage rebuilds a row key from wParam and lParam and dispatches it. A list
 * request opens the recording and hands the open descriptor to the engine. Progress rewrites the
 * status of the row whose upload key is set. Success stops the engine, stamps the row and the
 * index, then sends the notification, and failure blanks the row's stamp and status. Each path
 * that ends an upload resets the list's upload key to 0, and the list is reached only through the
 * adapter, which may be null.
 */
#include "client/core/upload_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "client/core/client_messages.h"
#include "common/http_connect.h"
#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/plain_file.h"
#include "common/text_codec.h"
#include "server_settings.h"

// Each half is taken as uint32_t before joining, so there is no sign extension: low -1 and high 0
// give 0x00000000FFFFFFFF (4294967295), not -1.
int64_t RecordKey(int nKeyLow, int nKeyHigh)
{
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(nKeyHigh)) << 32) |
                                static_cast<uint32_t>(nKeyLow));
}

namespace {

// Opened leaves a descriptor that the caller owns. Missing and Empty both leave fd at -1 and are
// told apart only for the log.
enum class Recording { Opened, Missing, Empty };

// Opens the recording name for reading when it is a regular file directly
// inside BinData/: a name that could lead elsewhere, a link (even to a
// recording), a folder, a pipe or a device counts as missing. The check is
// made on the open file, which is then what gets sent.
Recording OpenRecording(const std::wstring& name, int& fd)
{
    // fd is reset first, so every failure path hands back -1.
    fd = -1;
    // Any name holding a slash, a backslash or two dots in a row is refused before anything is
    // opened, even a harmless "a..b".
    if (name.empty() || name.find_first_of(L"/\\") != std::wstring::npos || name.find(L"..") != std::wstring::npos)
        return Recording::Missing;
    // The file is opened relative to this folder descriptor, which is closed as soon as that open
    // has been tried.
    const int dir = ::open(WideToUtf8(GetBinDataDir()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return Recording::Missing;
    fd = OpenPlainFileAt(dir, WideToUtf8(name).c_str(), O_RDONLY, 0, kPlainAny);
    ::close(dir);
    if (fd < 0)
        return Recording::Missing;
    struct stat st {};
    // Size zero counts as Empty only when fstat itself succeeds. The descriptor is closed in both
    // cases, so the caller never has to close it.
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        const Recording what = ::fstat(fd, &st) == 0 ? Recording::Empty : Recording::Missing;
        ::close(fd);
        fd = -1;
        return what;
    }
    return Recording::Opened;
}

}  // namespace

// The notification is a blocking GET on a fresh HttpConnect. The clock goes through localtime_r
// into a 32-wide buffer, which is enough for the 19 characters of a stamp such as 2017-12-15
// 11:33:55. messageBox is left empty.
CUploadHandoff::Services CUploadHandoff::DefaultServices()
{
    Services s;
    s.notify = [](const std::string& host, const std::string& path, const std::string& query) {
        HttpConnect http;
        http.getData(host, path, query);
    };
    s.now = [] {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        wchar_t buf[32];
        std::wcsftime(buf, sizeof buf / sizeof buf[0], L"%Y-%m-%d %H:%M:%S", &tm);
        return std::wstring(buf);
    };
    return s;
}

CUploadHandoff::CUploadHandoff(HWND hWnd, COSSUpdateFile& engine, CGetFile& index, IUploadList* list, Services services)
    : m_hWnd(hWnd), m_ossUpdateFile(engine), m_getFile(index), m_adapter(list), m_services(std::move(services))
{}

bool CUploadHandoff::HandleMessage(UINT msg, WPARAM wp, LPARAM lp)
{
    // Keys arrive split, with the low 32 bits of wParam as the low half and of lParam as the high
    // half. Progress instead reads wParam as the percentage.
    const int low = static_cast<int>(static_cast<uint32_t>(wp));
    const int high = static_cast<int>(static_cast<uint32_t>(lp));
    switch (msg) {
    case UM_LIST_UPLOAD:
        SendDataToOSS(low, high);
        return true;
    case UM_UPLOAD_PROGRESS:
        OnUploadProgress(static_cast<int>(wp));
        return true;
    case UM_UPLOAD_SUCCESS:
        SendDataSuccess(low, high);
        return true;
    case UM_UPLOAD_FAILED:
        SendDataFailed(low, high);
        return true;
    default:
        return false;
    }
}

// With no list, every key is treated as not found.
int CUploadHandoff::FindRow(int64_t key) const { return m_adapter ? m_adapter->FindItemByKey(key) : -1; }

void CUploadHandoff::NotifyList()
{
    if (m_adapter)
        m_adapter->NotifyChanged();
}

void CUploadHandoff::Tell(const std::wstring& text, const std::wstring& title)
{
    if (m_services.messageBox)
        m_services.messageBox(m_hWnd, text, title);
}

void CUploadHandoff::SendDataToOSS(int nKeyLow, int nKeyHigh)
{
    const int64_t key = RecordKey(nKeyLow, nKeyHigh);
    MAINLOG_INFO(L"CMainDlg::SendDataToOSS() 发送文件到oss CreateTime:" << key);
    const int row = FindRow(key);
    // The row may have gone between the request and this message. The pending upload key is
    // cleared because no upload will start.
    if (row == -1) {
        MAINLOG_INFO(L"CMainDlg::SendDataToOSS() 发送文件到oss UploadItem:" << row);
        if (m_adapter)
            m_adapter->SetUploadKey(0);
        return;
    }
    // row is not -1 here, and FindRow returns something else only when there is an adapter, so
    // m_adapter is non-null on this path and at the reset below.
    const std::wstring name = GetRecordFileName(m_adapter->GetRecord(row));
    const std::wstring path = GetBinDataDir() + name;
    int fd = -1;
    const Recording found = OpenRecording(name, fd);
    if (found != Recording::Opened) {
        // Missing and empty both show the user the same not-found box; only the log tells them
        // apart.
        if (found == Recording::Empty)
            MAINLOG_ERROR(L"CMainDlg::SendDataToOSS() 文件为空" << path);
        else
            MAINLOG_ERROR(L"CMainDlg::SendDataToOSS() 文件不存在" << path);
        Tell(L"文件不存在, 请检查路径！！！", L"温馨提示");
        m_adapter->SetUploadKey(0);
        return;
    }
    MAINLOG_INFO(L"CMainDlg::SendDataToOSS() 文件名:" << path);
    // The descriptor is not closed on this side once it has been passed to the engine.
    m_ossUpdateFile.upload_file(WideToUtf8(path), m_hWnd, nKeyLow, nKeyHigh, fd);
}

void CUploadHandoff::OnUploadProgress(int nPercent)
{
    MAINLOG_INFO(L"oss通知 上传进度wp:" << nPercent);
    if (!m_adapter)
        return;
    // Progress messages carry no key. The row is the one whose upload key is set, and nothing is
    // drawn when that row can no longer be found.
    const int row = FindRow(m_adapter->GetUploadKey());
    if (row == -1)
        return;
    m_adapter->SetUpdateStatus(row, std::to_wstring(nPercent) + L"%");
    m_adapter->NotifyItemChanged(row);  // some 500 a transfer: only the row is drawn again
}

void CUploadHandoff::SendDataSuccess(int nKeyLow, int nKeyHigh)
{
    const int64_t key = RecordKey(nKeyLow, nKeyHigh);
    MAINLOG_INFO(L"CMainDlg::SendDataSuccess() 上传文件成功 iCreateTime:" << key);
    // The engine is stopped before any bookkeeping, whether or not the row still exists.
    m_ossUpdateFile.stop();

    // The object is stored: the stamp is saved first, so that neither a slow
    // notification nor an end of the program meanwhile can lose it.
    const int row = FindRow(key);
    if (row != -1) {
        // The time and file name are copied before NotifyList. The index is then updated from
        // these copies, not from a row that may have moved.
        const std::wstring updateTime = m_services.now();
        const std::wstring fileName = GetRecordFileName(m_adapter->GetRecord(row));
        m_adapter->SetUpdateTime(row, updateTime);
        NotifyList();  // the row may move or be copied while the list redraws
        m_adapter->SetUploadKey(0);
        m_getFile.UpdateXmlStatusTime(updateTime, fileName);
    } else if (m_adapter) {
        m_adapter->SetUploadKey(0);
    }

    const std::string query = "fileName=" + HttpConnect::EncodeQueryValue(m_ossUpdateFile.GetObjectName());
    MAINLOG_INFO(L"CMainDlg::SendDataSuccess() 发送get通知 get_content:" << Utf8ToWide(query));
    MAINLOG_INFO(L"CMainDlg::SendDataSuccess() 发送get通知 get_content:" << query);
    // The notification blocks, so the success box appears only after it returns.
    m_services.notify(kNotifyServerHost, kNotifyPath, query);
    Tell(L"上传成功!!!", L"温馨提示");
}

void CUploadHandoff::SendDataFailed(int nKeyLow, int nKeyHigh)
{
    const int64_t key = RecordKey(nKeyLow, nKeyHigh);
    MAINLOG_INFO(L"CMainDlg::SendDataFailed() 上传文件失败 iCreateTime:" << key);
    const int row = FindRow(key);
    // A failed upload blanks both time and status, which returns the row to not uploaded. The key
    // is cleared below even when the row is gone.
    if (row != -1) {
        m_adapter->SetUpdateTime(row, std::wstring());
        m_adapter->SetUpdateStatus(row, std::wstring());
        NotifyList();
    }
    if (m_adapter)
        m_adapter->SetUploadKey(0);
    Tell(L"由于网络问题本次上传失败，请重新尝试！", L"上传失败");
}
