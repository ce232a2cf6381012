/*
 * Holds the application state the framework reads through the singleton. Resource packages are
 * kept with one reference each, newest first and the system package last. Resource and icon
 * lookups take the first package that answers. A UI definition is loaded onto a copy of the
 * current one and kept only if it loads without error. The free functions at the end read that
 * definition or the named-ID table through the singleton and give empty results when no
 * application exists. Run and RequestQuit share m_inRun and a pending quit, so a quit asked before
 * the loop starts is kept.
 */
#include "ui/core/app.h"

#include "ui/base/message_bus.h"
#include "ui/base/text_util.h"
#include "ui/core/ui_context.h"
#include "ui/resources/attr_parse.h"

#include "common/program_path.h"

#include <QApplication>
#include <QDebug>
#include <QFont>

#include <algorithm>
#include <cwchar>

namespace SOUI {

SApplication* SApplication::s_instance = nullptr;

namespace {
// The Qt application made here is named after the program file.
int s_argc = 1;
// QApplication keeps references to argc and argv for its whole lifetime, so both live in static
// storage and not on the constructor's stack.
std::string s_arg0;
char* s_argv[] = {nullptr, nullptr};
}  // namespace

BOOL SResProviderMgr::AddResProvider(IResProvider* provider, LPCWSTR pszUidef)
{
    if (!provider)
        return FALSE;
    provider->AddRef();
    m_providers.insert(m_providers.begin(), provider);
    if (!pszUidef || !*pszUidef)
        return TRUE;
    // Loading onto a copy keeps m_uiDef unchanged when the definition is missing or faulty; the
    // reason goes to m_lastError and the log.
    UiDefinition def = m_uiDef;
    const QString error = LoadUiDefinition(
        ToQt(pszUidef),
        [this](const QString& typeName, std::string& data, QString& where) {
            return ReadResource(typeName, data, where);
        },
        def);
    if (!error.isEmpty()) {
        m_lastError = error;
        qWarning().noquote() << error;
        return FALSE;
    }
    m_uiDef = std::move(def);
    return TRUE;
}

bool SResProviderMgr::ReadResource(const QString& typeName, std::string& data, QString& where)
{
    // Names are split at the first colon, so "layout:main" asks for type layout, name main.
    // Without a colon nothing is read.
    const int colon = typeName.indexOf(':');
    if (colon < 0)
        return false;
    const std::wstring type = typeName.left(colon).toStdWString();
    const std::wstring name = typeName.mid(colon + 1).toStdWString();
    // The first package that reads the resource wins, and where records its location from that
    // package.
    for (IResProvider* p : m_providers) {
        if (p->ReadResource(type.c_str(), name.c_str(), data)) {
            where = ToQt(p->Locate(type.c_str(), name.c_str()));
            return true;
        }
    }
    return false;
}

HICON SResProviderMgr::LoadIcon(LPCWSTR name, int cx, int cy, BOOL)
{
    for (IResProvider* p : m_providers) {
        if (HICON h = p->LoadIcon(name, cx, cy))
            return h;
    }
    return nullptr;
}

SApplication::SApplication(IRenderFactory* pRendFactory, HINSTANCE hInst, LPCWSTR pszHostClassName,
                           const SObjectDefaultRegister&)
    : m_renderFactory(pRendFactory), m_hInst(hInst), m_hostClassName(pszHostClassName ? pszHostClassName : L"")
{
    // A QApplication made by the host program is used as it is. Only when none exists is one made
    // and owned here, with argv[0] set to the program path, or "soui" when that is empty.
    if (!QApplication::instance()) {
        s_arg0 = ProgramFilePath();
        if (s_arg0.empty())
            s_arg0 = "soui";
        s_argv[0] = s_arg0.data();
        m_ownApp = std::make_unique<QApplication>(s_argc, s_argv);
    }
    // With quit-on-last-window off, the loop in Run ends only through an explicit exit such as
    // RequestQuit.
    QApplication::setQuitOnLastWindowClosed(false);
    // The layouts ask for the Windows face; Linux has the Noto CJK faces.
    QFont::insertSubstitutions(QString::fromUtf8("微软雅黑"), {"Noto Sans CJK SC", "WenQuanYi Micro Hei"});
    if (m_renderFactory)
        m_renderFactory->AddRef();
    m_uiDef.defaultFont = MakeDefaultFont(QString::fromUtf8("微软雅黑"), 15);
    s_instance = this;
}

SApplication::~SApplication()
{
    for (IResProvider* p : m_providers)
        p->Release();
    m_providers.clear();
    if (m_renderFactory)
        m_renderFactory->Release();
    if (s_instance == this)
        s_instance = nullptr;
}

UINT SApplication::LoadSystemNamedResource(IResProvider* provider)
{
    if (!provider)
        return 0;
    provider->AddRef();
    // At the back, the system package is searched after every package from AddResProvider,
    // including later ones, since those go to the front.
    m_providers.push_back(provider);
    return 1;
}

void SApplication::InitXmlNamedID(const TNAMEDVALUE<int>* pNames, int nCount, BOOL bSorted)
{
    m_namedIds.clear();
    for (int i = 0; pNames && i < nCount; ++i) {
        const wchar_t* n = pNames[i].strName;
        // strName is a fixed array of 52 characters that need not end in a terminator, so the copy
        // stops at the first null or after 52 characters.
        m_namedIds.emplace_back(std::wstring(n, wcsnlen(n, 52)), pNames[i].value);
    }
    m_namedIdsSorted = bSorted != FALSE;
}

int SApplication::Str2ID(LPCWSTR name) const
{
    if (!name)
        return 0;
    const std::wstring key(name);
    // The search by halves relies on the caller's order; a table flagged sorted but out of order
    // can miss names it holds.
    if (m_namedIdsSorted) {
        auto it = std::lower_bound(m_namedIds.begin(), m_namedIds.end(), key,
                                   [](const auto& e, const std::wstring& k) { return e.first < k; });
        return it != m_namedIds.end() && it->first == key ? it->second : 0;
    }
    for (const auto& e : m_namedIds) {
        if (e.first == key)
            return e.second;
    }
    return 0;
}

int SApplication::Run(HWND hMainWnd)
{
    // A quit requested before the loop answers this Run at once and is used up, so the next Run
    // enters the loop.
    if (m_quitPending) {
        m_quitPending = false;
        return m_quitCode;
    }
    if (!::IsWindow(hMainWnd))
        return 0;
    m_inRun = true;
    const int code = QApplication::exec();
    m_inRun = false;
    return code;
}

void SApplication::RequestQuit(int code)
{
    // While the loop runs, the quit goes straight to Qt. Otherwise it waits for the next Run, and
    // a later request overwrites the code.
    if (m_inRun) {
        QCoreApplication::exit(code);
        return;
    }
    m_quitPending = true;
    m_quitCode = code;
}

const UiDefinition& CurrentUiDef()
{
    static const UiDefinition empty;
    // With no application the empty definition answers, so strings, skins and colours all resolve
    // as unknown.
    return SApplication::getSingletonPtr() ? SApplication::getSingleton().UiDef() : empty;
}

int LookupNamedId(const QString& name)
{
    SApplication* app = SApplication::getSingletonPtr();
    return app ? app->Str2ID(name.toStdWString().c_str()) : 0;
}

bool ReadPackageResource(const QString& typeName, std::string& data, QString& where)
{
    SApplication* app = SApplication::getSingletonPtr();
    return app && app->ReadResource(typeName, data, where);
}

QString ResolveStringRef(const QString& text)
{
    static const QString prefix = "@string/";
    // Only text starting with @string/ is looked up: "@string/ok" searches key ok. An unknown key
    // returns the text unchanged, prefix included.
    if (!text.startsWith(prefix))
        return text;
    const auto& strings = CurrentUiDef().strings;
    auto it = strings.find(text.mid(prefix.size()));
    return it == strings.end() ? text : it->second;
}

bool FindSkin(const QString& name, SkinPtr& into, QString& error)
{
    const auto& skins = CurrentUiDef().skins;
    auto it = skins.find(name);
    if (it == skins.end()) {
        error = QString("unknown skin \"%1\"").arg(name);
        return false;
    }
    into = it->second;
    return true;
}

std::optional<QColor> ResolveColor(const QString& text)
{
    static const QString prefix = "@color/";
    // An @color/ name never falls back to literal parsing, so an unknown name gives nullopt. Text
    // without the prefix is parsed as a literal colour.
    if (text.startsWith(prefix)) {
        const auto& colors = CurrentUiDef().colors;
        auto it = colors.find(text.mid(prefix.size()));
        if (it == colors.end())
            return std::nullopt;
        return it->second;
    }
    return ParseColorLiteral(text);
}

}  // namespace SOUI
