/*
 * Takes the "-v<version>" token out of a wide command line and builds such a line from argv.
 * GetVersionArgument scans once with a few flags: quotes toggle a skip, a blank marks a token
 * start, a dash there arms a check, and a following v starts collecting the value until a blank or
 * the end. JoinCommandLine quotes empty or blank-holding arguments, which the scan then passes
 * over.
 */
#include "updater/command_line.h"

#include "common/text_codec.h"

std::wstring GetVersionArgument(std::wstring& line)
{
    bool inQuotes = false;
    bool atTokenStart = true;
    bool sawDash = false;
    bool takingValue = false;
    bool tooLong = false;
    std::size_t tokenStart = 0;
    std::wstring value;

    // The scan includes the position one past the end, which stands for the
    // line's terminating NUL.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const wchar_t ch = i < line.size() ? line[i] : L'\0';
        if (ch == L' ' || ch == L'\0') {
            if (takingValue) {
                if (ch == L' ')
                    line.erase(tokenStart, i + 1 - tokenStart);
                else
                    line.erase(tokenStart);
                return tooLong ? std::wstring() : value;
            }
            atTokenStart = true;
        }
        if (ch == L'"')
            inQuotes = !inQuotes;
        if (inQuotes)
            continue;
        if (takingValue) {
            if (value.size() < kMaxVersionLength)
                value.push_back(ch);
            else
                tooLong = true;
        } else if (atTokenStart) {
            if (ch == L'-')
                sawDash = true;
            if (ch != L' ')
                atTokenStart = false;
        } else if (sawDash) {
            if (ch == L'v') {
                takingValue = true;
                // i is at the v, so i - 1 is the dash where the token, and its removal, begins.
                tokenStart = i - 1;
            }
            sawDash = false;
        }
    }
    return std::wstring();
}

std::wstring JoinCommandLine(int argc, const char* const argv[])
{
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = Utf8ToWide(argv[i]);
        if (arg.empty() || arg.find(L' ') != std::wstring::npos)
            arg = L'"' + arg + L'"';
        if (i > 1)
            line += L' ';
        line += arg;
    }
    return line;
}
