#pragma once
// Conversions between wide text and 8-bit text. The 8-bit side is always
// UTF-8, whatever the locale: no locale is looked up or needs installing.

#include <string>
#include <string_view>

// Malformed or truncated UTF-8 sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view utf8);

// Code points outside Unicode (and lone surrogates) become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
