#pragma once
// The client's side of the connection with the cradle: one poll of the
// device library's state per timer tick, the port search, the main button
// and what the device area shows. It talks to the library only through the
// PatchDll_ exports and to the window only through IDeviceView, so tests
// drive it without a screen. GUI thread only.

#include <string>
#include <vector>

// What the driver changes in the device area of the main window.
class IDeviceView {
public:
    virtual ~IDeviceView() = default;
    virtual void SetControlText(const wchar_t* name, const std::wstring& text) = 0;
    virtual void SetControlVisible(const wchar_t* name, bool visible) = 0;
    // The read progress bar "read_file_process", 0..100.
    virtual void SetReadProgress(int percent) = 0;
    // A message box owned by the main window: caption "温馨提示", one OK button.
    virtual void ShowMessage(const std::wstring& text) = 0;
    // Rescans BinData/ into the recordings list.
    virtual void AddFileToList() = 0;
};

// Whole percent of PatchDll_GetProgress's hundredths (9999 is 99), truncated;
// -1 when the library has none. Other negative values come out above 100.
int LibraryProgressPercent(int progress);

// The serial ports that the system lists, appended to list in name order.
void EnumSerialPorts(std::vector<std::wstring>& list);

class CDeviceDriver {
public:
    // Results of OpenDeviceComPort.
    static constexpr int kPortOpened = 0;
    static constexpr int kNoPortAccepted = -1;
    static constexpr int kNoPortListed = 1000;
    static constexpr int kBaudRate = 3000000;

    explicit CDeviceDriver(IDeviceView& view) : m_view(view) {}

    // One poll: reads the library's state and acts on it. The driver keeps
    // no time of its own; the caller's period (the window's one-second
    // timer) is all the time the device gets to answer a port that a poll
    // opened, since a poll that still finds the port waiting (state 1)
    // gives it up. A test polls when the library has moved instead.
    void CheckDeviceState();
    // Tries the listed ports in order until the library accepts one.
    int OpenDeviceComPort();
    void HandleInitSuccess();
    // true: the value panel "panel_show"; false: the picture panel "panel_setting".
    void SwitchPanel(bool showValues);
    void CloseDevice();
    // The main button "btn_contorl" was pressed.
    void OnBtnControl();
    void StartDeviceRead();
    // 0: ready to start a transfer; 1: transfer started.
    void SetMainButton(int state);
    void UpdateDeviceInfo(bool refreshIdentifiers);
    // percent -1 asks the library; values outside 0..100 change nothing.
    void UpdateReadProgress(int percent);
    void ReadFileSuccess();
    // After each poll: how the last transfer and its save stand (the
    // library's PatchDll_StopReceive). Ends a transfer that the library left
    // (back to state 0, 1 or 2 with no save running) and tells the user of a
    // failed save.
    void FollowTransfer(int state);
    // At start: temporary files of saves that never finished (a kill, a
    // power cut) are logged with their sizes; they are kept.
    void ReportUnfinishedFiles();

    const std::wstring& ComPort() const { return m_szComPort; }
    bool Connected() const { return m_bConnected; }
    int ButtonState() const { return m_nButtonState; }
    // The library's state as the last poll found it; 7 before the first.
    int LastDeviceState() const { return m_nLastDeviceState; }
    // At close: the port name is forgotten.
    void ClearComPort() { m_szComPort.clear(); }
    void SetDisconnected() { m_bConnected = false; }

private:
    IDeviceView& m_view;
    std::wstring m_szComPort;
    bool m_bConnected = false;
    int m_nButtonState = 0;
    // The library never reports 7, so the first poll always counts as a change.
    int m_nLastDeviceState = 7;
    // The library's last answer about the save: 0 none waiting, -1 a save
    // runs (or was just asked for again), else the errno of a failed save.
    int m_nSaveResult = 0;
};
