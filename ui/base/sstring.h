#pragma once
// The framework's string types, as thin layers over the standard library:
// SStringW is a std::wstring with the few members the programs use.

#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

namespace SOUI {

class SStringW : public std::wstring {
public:
    SStringW() = default;
    SStringW(const wchar_t* s) : std::wstring(s ? s : L"") {}
    SStringW(const std::wstring& s) : std::wstring(s) {}
    SStringW(std::wstring&& s) : std::wstring(std::move(s)) {}

    operator const wchar_t*() const { return c_str(); }

    // printf-style formatting with Windows' wide conventions: "%s" and "%c"
    // take wide text, "%hs" and "%hc" narrow text.
    void Format(const wchar_t* fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        FormatV(fmt, args);
        va_end(args);
    }
    void FormatV(const wchar_t* fmt, va_list args)
    {
        const std::wstring cfmt = ToCFormat(fmt ? fmt : L"");
        fmt = cfmt.c_str();
        std::vector<wchar_t> buf(256);
        for (;;) {
            va_list copy;
            va_copy(copy, args);
            const int n = std::vswprintf(buf.data(), buf.size(), fmt, copy);
            va_end(copy);
            if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
                assign(buf.data(), static_cast<size_t>(n));
                return;
            }
            if (buf.size() > (1u << 20)) {
                clear();
                return;
            }
            buf.resize(buf.size() * 2);
        }
    }

    // The C library's wide printf reads "%s" as narrow text and "%ls" as
    // wide; Windows reads "%s" as wide and "%hs" as narrow.
    static std::wstring ToCFormat(const wchar_t* fmt)
    {
        std::wstring out;
        for (const wchar_t* p = fmt; *p; ++p) {
            out += *p;
            if (*p != L'%')
                continue;
            if (p[1] == L'%') {
                out += *++p;
                continue;
            }
            while (p[1] && std::wcschr(L"-+ #0123456789.*", p[1]))
                out += *++p;
            if (p[1] == L'h' && (p[2] == L's' || p[2] == L'c')) {
                ++p;  // narrow: the C library's plain form
            } else if (p[1] == L's' || p[1] == L'c') {
                out += L'l';
            }
        }
        return out;
    }
};

// Narrow text, as the framework's SStringA.
class SStringA : public std::string {
public:
    SStringA() = default;
    SStringA(const char* s) : std::string(s ? s : "") {}
    SStringA(const std::string& s) : std::string(s) {}
    operator const char*() const { return c_str(); }
};

}  // namespace SOUI
