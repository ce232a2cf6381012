#pragma once
// SApplication: the framework's application object. It owns the Qt
// application (made if none exists), the resource packages with their
// merged UI definition, and the named-ID table, and runs the message loop.

#include "ui/base/win_types.h"
#include "ui/core/render_api.h"
#include "ui/resources/res_provider.h"
#include "ui/resources/ui_def.h"

#include <QString>

#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace SOUI {

template <class T>
struct TNAMEDVALUE {
    wchar_t strName[52];
    T value;
};

class SObjectDefaultRegister {};

class SResProviderMgr {
public:
    virtual ~SResProviderMgr() = default;
    // Adds a package (searched before those added earlier) and loads its UI
    // definition when a name is given. FALSE when that definition is missing
    // or faulty; the package stays added.
    BOOL AddResProvider(IResProvider* provider, LPCWSTR pszUidef = L"uidef:xml_init");
    HICON LoadIcon(LPCWSTR name, int cx = 0, int cy = 0, BOOL bFromFile = FALSE);
    bool ReadResource(const QString& typeName, std::string& data, QString& where);
    const UiDefinition& UiDef() const { return m_uiDef; }
    // The reason of the last failed UI definition load.
    const QString& LastError() const { return m_lastError; }

protected:
    std::vector<IResProvider*> m_providers;  // one reference each; newest first
    UiDefinition m_uiDef;
    QString m_lastError;
};

class SApplication : public SResProviderMgr {
public:
    SApplication(IRenderFactory* pRendFactory, HINSTANCE hInst, LPCWSTR pszHostClassName = L"SOUIHOST",
                 const SObjectDefaultRegister& sysObjRegister = SObjectDefaultRegister());
    ~SApplication() override;
    SApplication(const SApplication&) = delete;
    SApplication& operator=(const SApplication&) = delete;

    static SApplication& getSingleton() { return *s_instance; }
    static SApplication* getSingletonPtr() { return s_instance; }

    // The framework's own resources (a package of the lowest priority).
    UINT LoadSystemNamedResource(IResProvider* provider);
    // With bSorted the table must be in ascending order of names (compared
    // by code unit); lookups then search it by halves.
    void InitXmlNamedID(const TNAMEDVALUE<int>* pNames, int nCount, BOOL bSorted);
    // 0 when the name is not in the table.
    int Str2ID(LPCWSTR name) const;

    // Runs the message loop until the application's main window ("appMain")
    // is destroyed; returns the loop's exit code.
    int Run(HWND hMainWnd);
    // Ends the running message loop with the code; outside the loop the
    // next Run returns it at once (as a posted quit message would).
    void RequestQuit(int code);

    HINSTANCE GetInstance() const { return m_hInst; }
    IRenderFactory* GetRenderFactory() const { return m_renderFactory; }
    const std::wstring& GetHostClassName() const { return m_hostClassName; }

private:
    static SApplication* s_instance;
    std::unique_ptr<QApplication> m_ownApp;
    IRenderFactory* m_renderFactory;
    HINSTANCE m_hInst;
    std::wstring m_hostClassName;
    std::vector<std::pair<std::wstring, int>> m_namedIds;
    bool m_namedIdsSorted = false;
    bool m_inRun = false;
    bool m_quitPending = false;
    int m_quitCode = 0;
};

}  // namespace SOUI
