#pragma once
// Unpacking of an incremental update package (a zip archive, zip64 included).

#include <string>
#include <string_view>

class InstallLock;

// Installs every entry of the archive (this user's plain file) under the
// destination folder ("/" and "\" both separate folders in entry names). The
// archive is checked whole first: names are normalised ("./", "/./" and "//"
// go) by the rule the install journal reads them with, and names that lead
// outside the destination (a ".." level, a leading "/", a drive letter), lie
// in its install area or are 16384 bytes or longer, two entries of one name,
// a link in the installation on an entry's path or at a file's name, entries
// that are neither a file nor a folder (symbolic links, devices, pipes),
// entries that would replace an installed folder by a file or the reverse,
// and a total size that the disk has no room for are refused. Under the
// destination's install lock (waited for) the entries are then unpacked into
// a staging folder in its install area, each checked against its stated size
// and its CRC over all of its data. Only then are the files renamed into
// place one by one under a journal (InstallStaged), which also replaces a
// running program's file; a non-empty version is then recorded in the
// destination's config.xml, also for an archive without entries. True when
// every entry is in place. False on any failure: the destination is left as it
// was (files already moved are put back; when even that fails, the next start
// of either program tries again), and the reason is written to standard
// error.
bool UnzipToFolder(const std::wstring& archivePath, const std::wstring& destFolder,
                   const std::wstring& version = std::wstring());

// The same into the program folder of a lock that the caller holds.
bool UnzipUnderLock(const InstallLock& lock, const std::wstring& archivePath, const std::wstring& version);

// Entry names are decoded as UTF-8, whatever the archive's flags say.
std::wstring AnsiToWideString(std::string_view text);
