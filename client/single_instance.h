#pragma once
// One running client per program file. The first instance holds a lock
// file keyed by the program's real path and listens on a local socket of
// the same key; a later start finds the lock taken, connects to that socket
// to ask the first instance to the front, and is told to exit. A lock left
// by a process that died is taken over, so a crash never blocks a new start.
// A copy of the program in another folder has a key of its own.
// GUI thread only; needs the Qt application.

#include "ui/win_types.h"

#include <QLocalServer>
#include <QLockFile>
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
    // runs; it has then been asked to come to the front (if it could be
    // reached).
    bool Claim();

    // Where bring-to-front requests go, as UM_ACTIVATE_INSTANCE; until it is
    // set they reach no window.
    void SetMainWindow(HWND hWnd) { m_hMainWnd = hWnd; }

    const QString& Key() const { return m_key; }

private:
    void OnRequest();

    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
    HWND m_hMainWnd = nullptr;
};
