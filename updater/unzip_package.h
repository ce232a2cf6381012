#pragma once
// Unpacking of an incremental update package (a zip archive, zip64 included).

#include <string>
#include <string_view>

// Writes every entry of the archive under the destination folder, in archive
// order, making folders as needed ("/" and "\" both separate folders in entry
// names). True when every entry has been written. False when the archive
// cannot be opened or read, a target cannot be written, or an entry's data
// fails its check: the entries before the failing one stay written, the ones
// after it are not touched. An archive holding any entry name that leads
// outside the destination (a ".." level, a leading "/", a drive letter) or that
// is 16384 bytes or longer is refused before anything is written.
bool UnzipToFolder(const std::wstring& archivePath, const std::wstring& destFolder);

// Entry names are decoded as UTF-8, whatever the archive's flags say.
std::wstring AnsiToWideString(std::string_view text);
