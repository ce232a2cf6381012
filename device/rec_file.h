#pragma once
// The recording file in BinData/ beside the host program, and the save thread
// that writes it.

#include <cstdint>
#include <ctime>
#include <string>

// Writes the recording of Session().Job (its info blocks, then the records
// of its version's store) into a temporary file and gives it its recording
// name; state 5 becomes 6. A failed save keeps the recording in memory
// (bRecordHeld, nSaveError) and its temporary file on disk; the next attempt
// goes on after the bytes that file already holds. A temporary file is never
// overwritten or deleted by a save. Runs as its own thread; ends with 0.
int Rec_SaveThreadProc();

// Folder of the recordings, with a trailing "/".
std::string Rec_BinDataDir();

// One identity part of a file name: the bytes up to the first NUL, at most
// size of them. A byte that could leave the folder or corrupt a listing ("/",
// control bytes, DEL, bytes that are not well-formed UTF-8) becomes "-", and
// so does every byte of a part that is only "." or "..". "_" becomes "-" too:
// the name's parts are split at "_" by whoever lists the recordings.
std::string Rec_NamePart(const uint8_t* bytes, int size);

// "<sn>_<vendor>_<user>_YYYYMMDDHHMM.bin" for the given local time.
std::string Rec_FileName(const uint8_t* sn, const uint8_t* vendor, const uint8_t* user, const std::tm& when);

// Moves the finished file tempPath into dir under the recording name for
// `when`; when that name is taken, under the first free name a minute later,
// and so on, so that no recording is ever appended to or replaced by another.
// Returns the final path, or empty (the temporary file is then left alone).
std::string Rec_PlaceFile(const std::string& tempPath, const std::string& dir, const uint8_t* sn, const uint8_t* vendor,
                          const uint8_t* user, std::tm when);
