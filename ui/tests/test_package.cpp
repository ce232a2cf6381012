/*
 * Builds the resource folder for one test: it copies the test data's uires tree, draws the
 * pictures the layouts refer to, creates the application object and registers a file resource
 * provider on that folder. m_loaded records whether the provider initialised and was added.
 * WriteFile lets a test add or replace a resource afterwards. PumpUntil runs Qt events until a
 * condition holds or the time runs out.
 */
#include "test_package.h"
#include "tools/testing/qt_pump.h"

#include "ui/resources/res_provider.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QThread>

namespace {

// Copies every file under from, keeping relative paths and creating folders as needed; QFile::copy
// does not overwrite files that already exist.
void CopyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString src = it.next();
        const QString dst = to + "/" + QDir(from).relativeFilePath(src);
        QDir().mkpath(QFileInfo(dst).path());
        QFile::copy(src, dst);
    }
}

// Writes a solid-colour PNG of w by h, creating its folder first.
void MakePicture(const QString& path, int w, int h, const QColor& c)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(c);
    QDir().mkpath(QFileInfo(path).path());
    img.save(path, "PNG");
}

}  // namespace

TestPackage::TestPackage()
{
    CopyTree(QString(UI_TEST_DATA) + "/uires", Folder());
    MakePicture(Folder() + "/image/btn.png", 90, 30, QColor(40, 120, 200));     // 3 states of 30x30
    MakePicture(Folder() + "/image/frame.png", 40, 20, QColor(200, 200, 200));  // 2 states of 20x20
    MakePicture(Folder() + "/image/logo.png", 32, 32, QColor(220, 40, 40));
    // The application must exist before a resource provider can be added to it.
    m_app = std::make_unique<SOUI::SApplication>(nullptr, nullptr, L"SOUIHOST");
    SOUI::IObjRef* obj = nullptr;
    // obj receives the provider; that reference is released at the end of the constructor whether
    // or not Init succeeds.
    SOUI::CreateResProvider(SOUI::RES_FILE, &obj);
    auto* provider = static_cast<SOUI::IResProvider*>(obj);
    const std::wstring folder = Folder().toStdWString();
    // The folder path reaches Init as a wide-string pointer packed into a WPARAM; if Init fails,
    // the provider is never added.
    if (provider->Init(reinterpret_cast<WPARAM>(folder.c_str()), 0))
        m_loaded = m_app->AddResProvider(provider, L"uidef:xml_init") != FALSE;
    provider->Release();
}

TestPackage::~TestPackage() = default;

QString TestPackage::Folder() const { return m_dir.path() + "/uires"; }

void TestPackage::WriteFile(const QString& relative, const QByteArray& content) const
{
    QFile f(Folder() + "/" + relative);
    QDir().mkpath(QFileInfo(f).path());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
}

bool PumpUntil(const std::function<bool()>& done, int ms)
{
    // Converts the millisecond limit and returns whether done became true in time.
    return ecg_testing::PumpEventsUntil(done, std::chrono::milliseconds(ms));
}
