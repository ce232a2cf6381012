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

// What became of a recording that had to wait (saved at last, rescued and
// where, moved in, given up) is said on standard error and in the
// recordings.log of the installation's rescue place (device/rescue_place.h),
// and in the library's log while logging is on.

// Writes a recording that waits unsaved, whole, into the installation's
// rescue place under its recording name (0600) and says where ("Save File
// Rescued : <path>"); its temporary file in BinData/ is removed. False when
// none waits or it could not be written (said); it then still waits.
bool Rec_Rescue();

// Gives up a recording that waits unsaved, saying so ("Save File Given Up :
// <name> : <why its save failed>"), even with no folder to write to.
void Rec_GiveUp();

// Moves the recordings of the installation's rescue place into BinData/ (a
// taken name moves on a minute, as for a save); one that does not fit waits
// there for the next call. Only files of this user with one name and the
// length of a recording are moved; anything else is left and said once.
// A partial rescue left by a killed program is removed. Does nothing while
// another program of the installation writes into the place.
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
