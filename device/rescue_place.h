#pragma once
// The installation's rescue place: a folder of the user's own, outside the
// program folder, for the recordings that BinData/ could not take when the
// host ended, and the log of what became of every recording that had to
// wait.
//
//   <data>/lodravin/rescued/<id>/     <data>: $XDG_DATA_HOME, else ~/.local/share
//       program-folder               the program folder's real path, one line
//       recordings.log (.1)          what became of each recording that waited
//       <recording name>.bin         rescued recordings, 0600
//
// <id> is made from the program folder's real path, and program-folder says
// whose the place is: a start takes only what lies in the place that names
// its own folder. Each level from lodravin/ down, and the data folder itself,
// is used only when it is a folder of this user's that is reached without a
// link and (from lodravin/ down) open to nobody else; anything else found on
// the way is left as it is, and the place is then not used.

#include <string>

struct RescuePlace {
    RescuePlace() = default;
    ~RescuePlace();
    RescuePlace(const RescuePlace&) = delete;
    RescuePlace& operator=(const RescuePlace&) = delete;

    int fd = -1;       // the place's folder, open
    std::string path;  // its path with a trailing "/", for what is said
};

enum class RescuePlaceOpen {
    Opened,
    Absent,    // not made yet (only when not asked to make it)
    Unusable,  // why says what stands in the way
};

// Opens this installation's place; make: makes what is missing (folders
// 0700) and names the place for the program folder. The program folder is
// Dll_ProgramDir() (empty when unknown: the place of no installation).
RescuePlaceOpen RescuePlace_Open(RescuePlace& place, bool make, std::string& why);

// The path the place has or would have; empty without a data folder.
std::string RescuePlace_Path();

// Who writes into the place holds it shared; who clears it out holds it
// alone, and only when nobody else holds it (false: someone does).
void RescuePlace_Share(const RescuePlace& place);
bool RescuePlace_TryTakeAlone(const RescuePlace& place);

// Names in the place that are the place's own, not recordings.
bool RescuePlace_IsOwnFile(const std::string& name);

// Appends one stamped line to the place's recordings.log, which is kept
// small: past its budget it starts anew and the full one is kept as
// recordings.log.1.
void RescuePlace_Log(const RescuePlace& place, const std::string& text);
