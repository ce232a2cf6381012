#pragma once
// A small UI package for the tests: the layouts under tests/data/uires,
// copied into a temporary folder with generated pictures beside them.

#include "ui/core/app.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class TestPackage {
public:
    TestPackage();
    ~TestPackage();
    // The folder holding uires.idx.
    QString Folder() const;
    SOUI::SApplication& App() { return *m_app; }
    bool Loaded() const { return m_loaded; }
    void WriteFile(const QString& relative, const QByteArray& content) const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<SOUI::SApplication> m_app;
    bool m_loaded = false;
};

// Lets queued events run for up to `ms` or until `done` holds.
bool PumpUntil(const std::function<bool()>& done, int ms = 3000);
