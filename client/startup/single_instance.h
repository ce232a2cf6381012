#pragma once
// One running client per program folder, whatever the user or the
// environment of a start. The first instance holds an advisory lock
// (flock) on "Tolvan.lock" in the program folder; the kernel drops it when
// the holder dies in any way, so no leftover file and no reused process id
// ever blocks a start. The holder also listens on a local socket in the
// abstract namespace, named after the folder and its user, through which a
// later start of the same user asks it to the front. Either end talks only
// to a peer of its own user (SO_PEERCRED): a name taken first by another
// user is passed over for the next of a few numbered names.
//
// A start that cannot take the lock never runs: it tells the user why in a
// box and the log, unless it could hand over to the running instance.
// GUI thread only; needs the Qt application.

#include "ui/base/win_types.h"

#include <QLocalServer>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class CSingleInstance {
public:
    // Shows a refusal to the user (a modal box); called at most once.
    using Notice = std::function<void(const std::wstring& text)>;

    // programPath: the real path of the program file.
    CSingleInstance(const std::string& programPath, Notice notice);
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // True when this process is the first instance. False when it must end
    // with ExitCode(): 0 when the running instance was asked to the front;
    // 1 when the lock file cannot be used, or when the instance that holds
    // it cannot be reached (another user's); the notice and the log have
    // said why.
    bool Claim();
    int ExitCode() const { return m_exitCode; }

    // Where bring-to-front requests go, as UM_ACTIVATE_INSTANCE; a request
    // that came earlier is delivered now.
    void SetMainWindow(HWND hWnd);

    // The socket names of this user, in the order tried.
    QString Key(int index) const;
    static constexpr int kKeyCount = 4;

private:
    void Refuse(const std::string& logText, const std::wstring& noticeText);
    void Listen();
    bool AskRunningInstance(std::string& why);
    void OnRequest();

    std::string m_lockPath;
    QString m_key;
    Notice m_notice;
    int m_lockFd = -1;
    int m_exitCode = 0;
    std::unique_ptr<QLocalServer> m_server;
    HWND m_hMainWnd = nullptr;
    bool m_activatePending = false;
};
