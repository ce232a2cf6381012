#pragma once
// The recording file in BinData/ beside the host program, and the save thread
// that writes it.

#include <cstdint>
#include <ctime>
#include <string>

// Writes the recording of Session().Job (its info blocks, then the records
// of its version's store) into a temporary file and gives it its recording
// name; state 5 becomes 6. A failed save, whatever made it fail (an
// exception included), keeps the recording in memory (bRecordHeld,
// nSaveError) and its temporary file on disk, held open; the next attempt
// goes on after the bytes that very file holds. A temporary file is never
// overwritten by a save. Runs as its own thread or on the caller's; ends
// with 0.
int Rec_SaveThreadProc();

// Folder of the recordings, with a trailing "/"; empty while the program
// folder is unknown.
std::string Rec_BinDataDir();

// The user's folder for recordings that BinData/ could not take when the
// host ended: "lodravin/rescued/" in $XDG_DATA_HOME, or in ~/.local/share.
// Empty when the user has no home folder.
std::string Rec_RescueDir();

// Writes a recording that waits unsaved, whole, into the rescue folder under
// its recording name, and logs where ("Save File Rescued : <path>"); its
// temporary file in BinData/ is removed. False when none waits or it could
// not be written (logged); it then still waits.
bool Rec_Rescue();

// Moves the recordings of the rescue folder into BinData/ (a taken name moves
// on a minute, as for a save); one that does not fit waits there for the
// next call. Each outcome is logged, or kept for the next opening of the log.
void Rec_MoveRescued();

// Closes and forgets the held temporary file of a recording given up.
void Rec_ForgetPart();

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
