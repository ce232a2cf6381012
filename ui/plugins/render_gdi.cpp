// The render plug-in: its factory holds the image-decoder factory that
// start-up hands it. Drawing itself is done by Qt inside the layer.

#include "ui/core/render_api.h"

#include <new>

namespace {

class SRenderFactoryGdi : public SOUI::TObjRefImpl<SOUI::IRenderFactory> {
public:
    ~SRenderFactoryGdi() override
    {
        if (m_decoder)
            m_decoder->Release();
    }
    void SetImgDecoderFactory(SOUI::IImgDecoderFactory* factory) override
    {
        if (factory)
            factory->AddRef();
        if (m_decoder)
            m_decoder->Release();
        m_decoder = factory;
    }
    SOUI::IImgDecoderFactory* GetImgDecoderFactory() override { return m_decoder; }

private:
    SOUI::IImgDecoderFactory* m_decoder = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int SCreateInstance(SOUI::IObjRef** ppObj)
{
    if (!ppObj)
        return 0;
    // No exception may leave for the loader, which is C.
    *ppObj = new (std::nothrow) SRenderFactoryGdi;
    return *ppObj ? 1 : 0;
}
