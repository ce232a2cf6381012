#pragma once
// Resource providers: packages of UI files addressed by "TYPE:name", with
// type and name matched without regard to case. Kind RES_PE reads a package
// compiled into the program (Qt resources); kind RES_FILE reads a folder.
// Both find their files through the package's index file "uires.idx".

#include "ui/base/obj_ref.h"
#include "ui/base/sstring.h"
#include "ui/base/win_types.h"

#include <string>

namespace SOUI {

enum BUILTIN_RESTYPE { RES_PE = 0, RES_FILE = 1 };

struct IResProvider : IObjRef {
    // RES_FILE: wParam is the folder's path (const wchar_t*), relative to the
    // current folder. RES_PE: wParam is the module's instance handle; the
    // program's own embedded package is used. FALSE when there is no package.
    virtual BOOL Init(WPARAM wParam, LPARAM lParam) = 0;
    virtual BOOL HasResource(LPCWSTR type, LPCWSTR name) = 0;
    // The resource's bytes; false when it is missing or cannot be read.
    virtual bool ReadResource(LPCWSTR type, LPCWSTR name, std::string& data) = 0;
    // Where the resource lives (file path), for error messages.
    virtual SStringW Locate(LPCWSTR type, LPCWSTR name) = 0;
    virtual HICON LoadIcon(LPCWSTR name, int cx, int cy) = 0;
};

BOOL CreateResProvider(BUILTIN_RESTYPE kind, IObjRef** ppObj);

// Qt resource folders searched, in this order, for the index of the
// program's embedded package.
extern const char* const kEmbeddedPackageRoots[];

}  // namespace SOUI

BOOL DestroyIcon(HICON icon);
