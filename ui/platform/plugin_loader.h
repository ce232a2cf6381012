#pragma once
// Loading the framework's plug-in modules. A module is a shared object
// beside the program; LoadLibraryW takes its file name ("render-gdi.so") and
// looks for it in the program folder. SComMgr keeps one slot per plug-in:
// the module, its creation entry SCreateInstance and its file name.

#include "ui/base/obj_ref.h"
#include "ui/base/win_types.h"

#include <string>

// Null when the module is missing or cannot be loaded. A name without "/"
// is looked up in the program folder.
HMODULE LoadLibraryW(LPCWSTR fileName);
BOOL FreeLibrary(HMODULE module);
void* GetProcAddress(HMODULE module, LPCSTR name);

namespace SOUI {

// File names of the layer's plug-ins.
constexpr const wchar_t* kRenderPluginFile = L"render-gdi.so";
constexpr const wchar_t* kImgDecoderPluginBase = L"imgdecoder-gdip";
constexpr const wchar_t* kPluginSuffix = L".so";

class SComLoader {
public:
    SComLoader() = default;
    ~SComLoader();
    SComLoader(const SComLoader&) = delete;
    SComLoader& operator=(const SComLoader&) = delete;

    // Loads the module on first use; FALSE (object null) when the module or
    // its entry is missing or the entry creates nothing.
    BOOL CreateInstance(LPCWSTR fileName, IObjRef** ppObj, LPCSTR entry = "SCreateInstance");

private:
    HMODULE m_module = nullptr;
    void* m_create = nullptr;
    std::wstring m_fileName;
};

class SComMgr {
public:
    explicit SComMgr(LPCWSTR imgDecoderBase = kImgDecoderPluginBase);
    BOOL CreateRender_GDI(IObjRef** ppObj);
    BOOL CreateImgDecoder(IObjRef** ppObj);

private:
    std::wstring m_imgDecoderFile;
    SComLoader m_render;
    SComLoader m_imgDecoder;
};

}  // namespace SOUI
