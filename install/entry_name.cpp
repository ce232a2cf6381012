/*
 * Splits a name at each "/" and rebuilds it in normal without empty or "." levels. It refuses a
 * ".." level, a leading "/", a drive letter or the install area as the first level.
 * IsNormalEntryName accepts only a name that this leaves unchanged.
 */
#include "install/entry_name.h"

#include "install/install_area.h"

const char* NormaliseEntryName(std::string_view name, std::string& normal)
{
    normal.clear();
    if (!name.empty() && name.front() == '/')
        return "it leads outside the program folder";
    if (name.size() >= 2 && name[1] == ':')
        return "it leads outside the program folder";
    std::size_t start = 0;
    // Runs while start <= size so that the last level is reached even after a trailing "/"; e.g.
    // "./a//b/" gives levels ".", "a", "", "b", "" and normal "a/b".
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view level = name.substr(start, end - start);
        if (level == "..")
            return "it leads outside the program folder";
        if (!level.empty() && level != ".") {
            if (normal.empty() && level == kInstallAreaName)
                return "it lies in the install folder, which the installation keeps for itself";
            if (!normal.empty())
                normal += '/';
            normal += level;
        }
        start = end + 1;
    }
    return nullptr;
}

bool IsNormalEntryName(std::string_view name)
{
    std::string normal;
    return NormaliseEntryName(name, normal) == nullptr && !normal.empty() && normal == name;
}
