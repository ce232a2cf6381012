/*
 * Maps the Win32 module calls onto dlopen, dlclose and dlsym, and builds plug-in objects through
 * SComLoader. A loader opens its module once, keeps the module's creation entry and calls it for
 * each new object. SComMgr holds one loader for the render plug-in and one for the image decoder.
 */
#include "ui/platform/plugin_loader.h"

#include "ui/core/render_api.h"

#include "common/program_path.h"
#include "common/text_codec.h"

#include <dlfcn.h>

#include <filesystem>

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (!fileName || !*fileName)
        return nullptr;
    std::string path = WideToUtf8(fileName);
    // A bare file name is resolved against the program's folder; when the program path is unknown,
    // nothing is loaded.
    if (path.find('/') == std::string::npos) {
        const std::string program = ProgramFilePath();
        if (program.empty())
            return nullptr;
        path = (std::filesystem::path(program).parent_path() / path).string();
    }
    // RTLD_NOW makes the load fail here on unresolved symbols. RTLD_LOCAL keeps the
    // SCreateInstance exported by one plug-in out of sight of the others.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

BOOL FreeLibrary(HMODULE module) { return module && dlclose(module) == 0 ? TRUE : FALSE; }

void* GetProcAddress(HMODULE module, LPCSTR name) { return module && name ? dlsym(module, name) : nullptr; }

namespace SOUI {

SComLoader::~SComLoader()
{
    if (m_module)
        FreeLibrary(m_module);
}

BOOL SComLoader::CreateInstance(LPCWSTR fileName, IObjRef** ppObj, LPCSTR entry)
{
    if (!ppObj)
        return FALSE;
    *ppObj = nullptr;
    // Once an entry is cached, later calls reuse it and ignore fileName and entry.
    if (!m_create) {
        m_fileName = fileName ? fileName : L"";
        m_module = LoadLibraryW(m_fileName.c_str());
        if (!m_module)
            return FALSE;
        m_create = GetProcAddress(m_module, entry);
        if (!m_create) {
            // A module that lacks the entry is closed and the slot is cleared, so the next call
            // tries to load it again.
            FreeLibrary(m_module);
            m_module = nullptr;
            return FALSE;
        }
    }
    reinterpret_cast<SCreateInstanceFunc>(m_create)(ppObj);
    // Success is judged by the object written, not by the entry's return value.
    return *ppObj ? TRUE : FALSE;
}

// The decoder's file name is the base plus ".so", for example "imgdecoder-gdip.so"; a null base
// uses the default.
SComMgr::SComMgr(LPCWSTR imgDecoderBase)
    : m_imgDecoderFile(std::wstring(imgDecoderBase ? imgDecoderBase : kImgDecoderPluginBase) + kPluginSuffix)
{}

BOOL SComMgr::CreateRender_GDI(IObjRef** ppObj) { return m_render.CreateInstance(kRenderPluginFile, ppObj); }

BOOL SComMgr::CreateImgDecoder(IObjRef** ppObj) { return m_imgDecoder.CreateInstance(m_imgDecoderFile.c_str(), ppObj); }

}  // namespace SOUI
