#pragma once
// Conversions between the layer's wide strings, Qt strings and UTF-8.

#include <QString>

#include <string>

namespace SOUI {

inline QString ToQt(const std::wstring& s) { return QString::fromStdWString(s); }
inline QString ToQt(const wchar_t* s) { return s ? QString::fromWCharArray(s) : QString(); }
inline std::wstring ToWide(const QString& s) { return s.toStdWString(); }

}  // namespace SOUI
