// The image-decoder plug-in: its factory names the decoder. Pictures are
// decoded by Qt inside the layer.

#include "ui/core/render_api.h"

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
    *ppObj = new SImgDecoderFactoryGdip;
    return 1;
}
