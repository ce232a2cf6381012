#pragma once
// One running client per program folder, whatever the user or the
// environment of a start. The first instance holds a write lock on
// "Tolvan.lock" in the program folder: a file only its owner may open (mode
// 0600), locked through a descriptor opened for writing, so an account that
// may only read the folder can neither take nor block it. The lock belongs
// to the open file (an open file description lock) and the kernel drops it
// when the holder dies in any way, so no leftover file and no reused process
// id ever blocks a start of its user; an orderly end also removes the file.
// The holder listens on a local socket in the abstract namespace, named
// after the folder and its user, through which a later start of the same
// user asks it to the front; it answers whether it took the request or is
// ending. Either end talks only to a peer of its own user (SO_PEERCRED): a
// name taken first by another user is passed over for the next of a few
// numbered names.
//
// A start asks a running instance of its user before it looks at the lock,
// so it hands over whatever became of the lock file's name; and the holder
// checks that name every second and at each request, and when it no longer
// leads to the file it locked, locks what is there now or a new file. A start
// that finds the instance ending waits for its end, then runs. A start that
// can neither hand over nor take the lock never runs: it tells the user why
// in a box and the log.
// GUI thread only; needs the Qt application.

#include "ui/base/win_types.h"

#include <QLocalServer>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

class QDeadlineTimer;

class CSingleInstance {
public:
    // Shows a refusal to the user (a modal box); called at most once.
    using Notice = std::function<void(const std::wstring& text)>;

    static constexpr int kKeyCount = 4;
    // How long a start waits for a running instance that is ending.
    static constexpr int kEndWaitMs = 30000;
    // How often the holder checks the lock file's name.
    static constexpr int kLockCheckMs = 1000;

    // programPath: the real path of the program file.
    CSingleInstance(const std::string& programPath, Notice notice);
    // Removes the lock file while its name still leads to the locked file,
    // then lets the lock go: a start waiting for this end runs next.
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // True when this process is the first instance. False when it must end
    // with ExitCode(): 0 when the running instance took the request to come
    // to the front; 1 when the lock file cannot be used, or when the
    // instance that holds it can neither be reached (another user's) nor
    // ends in time; the notice and the log have said why.
    bool Claim();
    int ExitCode() const { return m_exitCode; }

    // Where bring-to-front requests go, as UM_ACTIVATE_INSTANCE; a request
    // that came earlier is delivered now. Once this window is gone, requests
    // are answered as by an instance that is ending.
    void SetMainWindow(HWND hWnd);

    // The socket names of this user, in the order tried.
    QString Key(int index) const;

private:
    enum class Answer { Shown, Gone, NoListener };

    void Refuse(const std::string& logText, const std::wstring& noticeText);
    void Listen();
    Answer AskRunningInstance(const QDeadlineTimer& deadline);
    void OnRequest();
    void KeepLockNamed();

    std::string m_lockPath;
    QString m_key;
    Notice m_notice;
    int m_lockFd = -1;
    dev_t m_lockDev = 0;
    ino_t m_lockIno = 0;
    bool m_lockNameLost = false;
    int m_exitCode = 0;
    std::unique_ptr<QLocalServer> m_server;
    std::unique_ptr<QTimer> m_lockCheck;
    HWND m_hMainWnd = nullptr;
    bool m_activatePending = false;
    // Why no running instance could be reached, for the refusal.
    std::string m_unreachable = "no listener";
    bool m_takenReported[kKeyCount] = {};
};
