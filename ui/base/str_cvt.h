#pragma once
// Conversions between wide and 8-bit text. The 8-bit side is UTF-8 for
// every code page here, as on the rest of this system's Linux build.

#include "ui/base/sstring.h"

#include "common/text_codec.h"

#include <string>

namespace SOUI {

class SStrCpCvt {
public:
    static SStringA CvtW2A(const std::wstring& text, unsigned /*codePage*/ = 0) { return SStringA(WideToUtf8(text)); }
    static SStringW CvtA2W(const std::string& text, unsigned /*codePage*/ = 0) { return SStringW(Utf8ToWide(text)); }
};

}  // namespace SOUI
