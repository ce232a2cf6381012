#pragma once
// The one rule for the names of an installation's files, as a package gives
// them and as the install journal records them: a path below the program
// folder, levels joined by single "/", no empty, "." or ".." level, and not in
// the install area.

#include <string>
#include <string_view>

// Normalises name ("/" between levels): empty and "." levels go (a leading
// "./", a "/./", a "//", a trailing "/"). Null when normal then holds the name
// (empty when it names the program folder itself); otherwise why it cannot be
// one: it leads outside the program folder (a ".." level, a leading "/", a
// drive letter) or lies in the install area.
const char* NormaliseEntryName(std::string_view name, std::string& normal);

// True for a name of a file or folder below the program folder that
// NormaliseEntryName leaves as it is.
bool IsNormalEntryName(std::string_view name);
