#pragma once
// Interfaces of the render and image-decoder plug-ins. Qt draws and decodes
// here; the plug-ins only carry the framework's factory objects, so that the
// programs' start-up wires them as they would on Windows.

#include "ui/base/obj_ref.h"

namespace SOUI {

struct IImgDecoderFactory : IObjRef {
    virtual const wchar_t* GetDescription() const = 0;
};

struct IRenderFactory : IObjRef {
    virtual void SetImgDecoderFactory(IImgDecoderFactory* factory) = 0;
    virtual IImgDecoderFactory* GetImgDecoderFactory() = 0;
};

}  // namespace SOUI

// Every plug-in exports this creation entry with C linkage.
extern "C" typedef int (*SCreateInstanceFunc)(SOUI::IObjRef** ppObj);
