#pragma once
// A word for a shell command line: the text in single quotes, so that spaces
// and other special characters in a path reach the program as they are.

#include <string>

inline std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
