#pragma once
// Path and string helpers shared by the client and the updater.
//
// Every path is anchored at the folder of the running program, never at the
// current folder. Folder paths returned here end with "/"; file paths never do.
// Text matching is exact and case-sensitive, character by character.

#include <string>
#include <vector>

// Full path of the running program file (bFullPath) or its folder with a
// trailing "/", as they were when the program was loaded. A program whose
// folder is unknown ends there (RequireProgramFolder).
std::wstring GetModulePath(bool bFullPath);

// Everything up to and including the last "/"; empty when the path holds none.
std::wstring GetDirPart(const std::wstring& path);

// The program folder followed by "BinData/".
std::wstring GetBinDataDir();

// The recordings index: the program's own path with ".xml" appended.
std::wstring GetIndexXmlPath();

// Every non-overlapping occurrence of pattern replaced, left to right; nothing
// is written anywhere. An empty pattern returns the source unchanged.
std::wstring ReplaceAll(const std::wstring& source, const std::wstring& pattern, const std::wstring& replacement);

// Appends the pieces of source between separators to pieces (not cleared).
// Leading separator characters are skipped; inner and trailing separators
// give empty pieces. An empty separator appends the whole source as one piece.
// Always returns 0.
int SplitString(const std::wstring& source, const std::wstring& separator, std::vector<std::wstring>& pieces);

// Creates every missing folder on the path, level by level. False for an empty
// path or when a level cannot be created (the levels made before it stay).
bool CreateDirTree(const std::wstring& path);

// Creates all missing levels of a folder. True when the folder exists
// afterwards as a folder; false otherwise (also when the path is a file).
bool CreateDirectoryFull(const std::wstring& path);

// CreateDirectoryFull of the folder that is to hold the file.
bool CreateParentDir(const std::wstring& filePath);
