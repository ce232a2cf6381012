#pragma once
// The updater's command line: the installed version arrives as one "-v<version>"
// token.

#include <cstddef>
#include <string>

// The longest version the updater takes; a longer "-v" value is refused.
inline constexpr std::size_t kMaxVersionLength = 1023;

// Takes the first "-v<version>" token out of the line and returns its value.
// A token starts at the beginning of the line or after a blank, outside double
// quotes, and ends at the next blank or the end of the line. The token and the
// blank that ends it are removed from the line in place; a line without a token
// is left unchanged and gives an empty result. A value longer than
// kMaxVersionLength is refused: the token is removed and the result is empty.
std::wstring GetVersionArgument(std::wstring& line);

// The text after the program name, as the updater's starter wrote it: the
// arguments joined by single blanks, an argument that is empty or holds a
// blank enclosed in double quotes (so it is never mistaken for a "-v" token).
std::wstring JoinCommandLine(int argc, const char* const argv[]);
