/*
 * Indexes a package of UI files and serves them by a lowercased "type:name" key, either from a
 * folder (RES_FILE) or from Qt resources compiled into the program (RES_PE). Init must run first:
 * it clears the map and fills it from the package's uires.idx or, for an embedded package without
 * one, from its typed folders. HasResource, ReadResource, Locate and LoadIcon only look up that
 * map, and they read the file again each time bytes are needed.
 */
#include "ui/resources/res_provider.h"

#include "ui/base/text_util.h"
#include "ui/resources/icon_handle.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>

#include <pugixml.hpp>

#include <map>

namespace SOUI {

// Tried in order by Init. The null entry ends the list, so ":" is the last root tried.
const char* const kEmbeddedPackageRoots[] = {":/uires", ":/res", ":", nullptr};

namespace {

class SResProviderFiles : public TObjRefImpl<IResProvider> {
public:
    explicit SResProviderFiles(BUILTIN_RESTYPE kind) : m_kind(kind) {}

    // Each call clears the map first, so a second Init replaces the index. A RES_FILE folder is
    // made absolute against the current folder. RES_PE ignores wParam and takes the first embedded
    // root whose index loads, falling back to the typed folders.
    BOOL Init(WPARAM wParam, LPARAM) override
    {
        m_files.clear();
        if (m_kind == RES_FILE) {
            const auto* folder = reinterpret_cast<const wchar_t*>(wParam);
            if (!folder)
                return FALSE;
            return LoadIndex(QDir(ToQt(folder)).absolutePath()) ? TRUE : FALSE;
        }
        for (int i = 0; kEmbeddedPackageRoots[i]; ++i) {
            if (LoadIndex(QString::fromUtf8(kEmbeddedPackageRoots[i])))
                return TRUE;
        }
        return LoadTypedFolders() ? TRUE : FALSE;
    }

    BOOL HasResource(LPCWSTR type, LPCWSTR name) override { return m_files.count(Key(type, name)) ? TRUE : FALSE; }

    bool ReadResource(LPCWSTR type, LPCWSTR name, std::string& data) override
    {
        auto it = m_files.find(Key(type, name));
        if (it == m_files.end())
            return false;
        QFile f(it->second);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = f.readAll();
        data.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
        return true;
    }

    SStringW Locate(LPCWSTR type, LPCWSTR name) override
    {
        auto it = m_files.find(Key(type, name));
        return it == m_files.end() ? SStringW() : SStringW(it->second.toStdWString());
    }

    // A cx above zero scales the pixmap to fit cx by cy, keeping its aspect, with cy defaulting to
    // cx; 64x48 at cx 32 becomes 32x24. The handle is heap-allocated and is released with
    // DestroyIcon.
    HICON LoadIcon(LPCWSTR name, int cx, int cy) override
    {
        std::string data;
        if (!ReadResource(L"ICON", name, data))
            return nullptr;
        QPixmap pm;
        if (!pm.loadFromData(reinterpret_cast<const uchar*>(data.data()), static_cast<uint>(data.size())))
            return nullptr;
        auto* h = new HICON__;
        if (cx > 0)
            pm = pm.scaled(cx, cy > 0 ? cy : cx, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        h->icon = QIcon(pm);
        return h;
    }

private:
    // Both parts are lowercased and a null part counts as empty, so L"UIDEF" with L"xml_init"
    // gives "uidef:xml_init".
    static std::string Key(LPCWSTR type, LPCWSTR name)
    {
        return Lower(ToQt(type ? type : L"")).toStdString() + ":" + Lower(ToQt(name ? name : L"")).toStdString();
    }
    static QString Lower(const QString& s) { return s.toLower(); }

    bool LoadIndex(const QString& root)
    {
        QFile f(root + "/uires.idx");
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = f.readAll();
        pugi::xml_document doc;
        if (!doc.load_buffer(bytes.constData(), static_cast<size_t>(bytes.size())))
            return false;
        pugi::xml_node top = doc.child("resource");
        if (!top)
            top = doc.first_child();
        for (pugi::xml_node type : top.children()) {
            for (pugi::xml_node file : type.children("file")) {
                const QString path = QString::fromUtf8(file.attribute("path").value());
                const std::string key = Lower(QString::fromUtf8(type.name())).toStdString() + ":" +
                                        Lower(QString::fromUtf8(file.attribute("name").value())).toStdString();
                m_files[key] = root + "/" + path;
            }
        }
        return true;
    }

    // An embedded package without an index: files at ":/TYPE/name[.ext]".
    bool LoadTypedFolders()
    {
        for (const QString& type : QDir(":/").entryList(QDir::Dirs)) {
            QDirIterator it(":/" + type, QDir::Files);
            while (it.hasNext()) {
                const QFileInfo fi(it.next());
                // completeBaseName drops only the last suffix, so ":/layout/main.xml" gives
                // "layout:main" and "a.b.png" gives "a.b".
                m_files[Lower(type).toStdString() + ":" + Lower(fi.completeBaseName()).toStdString()] = fi.filePath();
            }
        }
        // Succeeds only if the global UI definition is among the files.
        return !m_files.empty() && m_files.count("uidef:xml_init");
    }

    BUILTIN_RESTYPE m_kind;
    std::map<std::string, QString> m_files;
};

}  // namespace

// Only creates the provider. It holds no files until Init is called.
BOOL CreateResProvider(BUILTIN_RESTYPE kind, IObjRef** ppObj)
{
    if (!ppObj || (kind != RES_PE && kind != RES_FILE))
        return FALSE;
    *ppObj = new SResProviderFiles(kind);
    return TRUE;
}

}  // namespace SOUI

BOOL DestroyIcon(HICON icon)
{
    delete icon;
    return icon ? TRUE : FALSE;
}
