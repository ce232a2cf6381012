#pragma once
// One running client per program folder, whatever the user or the
// environment of a start. The first instance holds an advisory lock
// (flock) on "Tolvan.lock" in the program folder; the kernel drops it when
// the holder dies in any way, so no leftover file and no reused process id
// ever blocks a start. The holder also listens on a local socket in the
// abstract namespace, named after the folder and its user, through which a
// later start of the same user asks it to the front. A later start of
// another user cannot reach it: it logs why and ends like any second start.
// GUI thread only; needs the Qt application.

#include "ui/win_types.h"

#include <QLocalServer>
#include <QString>

#include <memory>
#include <string>

class CSingleInstance {
public:
    // programPath: the real path of the program file.
    explicit CSingleInstance(const std::string& programPath);
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // True when this process is the first instance. False when another one
    // runs; it has then been asked to come to the front if it could be
    // reached, and the log says why when it could not.
    bool Claim();

    // Where bring-to-front requests go, as UM_ACTIVATE_INSTANCE; a request
    // that came earlier is delivered now.
    void SetMainWindow(HWND hWnd);

    // The lock file and this user's socket name.
    const std::string& LockPath() const { return m_lockPath; }
    const QString& Key() const { return m_key; }

private:
    void Listen();
    void AskRunningInstance();
    void OnRequest();

    std::string m_lockPath;
    QString m_key;
    int m_lockFd = -1;
    std::unique_ptr<QLocalServer> m_server;
    HWND m_hMainWnd = nullptr;
    bool m_activatePending = false;
};
