// The image-decoder plug-in: its factory names the decoder. Pictures are
// decoded by Qt inside the layer.

#include "ui/core/render_api.h"

#include <new>

namespace {

class SImgDecoderFactoryGdip : public SOUI::TObjRefImpl<SOUI::IImgDecoderFactory> {
public:
    const wchar_t* GetDescription() const override { return L"gdip"; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int SCreateInstance(SOUI::IObjRef** ppObj)
{
    if (!ppObj)
        return 0;
    // No exception may leave for the loader, which is C.
    *ppObj = new (std::nothrow) SImgDecoderFactoryGdip;
    return *ppObj ? 1 : 0;
}
