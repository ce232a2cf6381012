#pragma once
// Putting an unpacked package in place so that a kill at any moment, or a
// failed call at any step, leaves after the next start of the updater or of
// the client every file of the package all old or all new, with config.xml in
// agreement.
//
// Before the first change to the installation a journal is written in the
// install area (install_area.h): the program folder, the staging folder, the
// version to record, the folders the install makes and every file it moves,
// with whether and how the installed file at its name is kept. Its phase says
// what a start that finds it must do: "moving" and "undoing" put every file
// back as it was, "done" (every file in place) only records the version
// again. The journal is replaced whole (new file, fsync, rename) and removed
// once the install has ended. Only a journal of this user in its own area,
// naming this program folder and a staging folder of that area, is acted on,
// and only with roll-back copies of this user found in that staging folder.

#include <sys/types.h>

#include <string>
#include <vector>

#include "install/install_area.h"

// A staging folder in the install area, "staging.<random>": "files/" holds the
// package's tree as unpacked, "old/" the installed files an install replaces,
// kept for a roll-back. Removed with all it holds when the object goes, unless
// kept.
class StagingFolder {
public:
    // Made in the area of the lock, which must be held, on the program
    // folder's file system (so that its files can be renamed into place).
    explicit StagingFolder(const InstallLock& lock);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    bool Made() const { return m_oldFd >= 0; }
    const std::string& Name() const { return m_name; }
    // For messages, ending with "/".
    std::string Path() const { return m_areaPath + m_name + "/"; }
    int FilesFd() const { return m_filesFd; }
    int OldFd() const { return m_oldFd; }
    // Left in place: a journal kept for the next start still needs it.
    void Keep() { m_keep = true; }

private:
    int m_areaFd;
    std::string m_areaPath;
    std::string m_name;
    int m_filesFd = -1;
    int m_oldFd = -1;
    bool m_keep = false;
};

// An install ready to be put in place.
struct InstallPlan {
    std::string dest;     // the program folder, ends with "/"
    std::string version;  // recorded in dest's config.xml at the end; empty: none
    // Folders to make, relative to dest, each after its parent.
    std::vector<std::string> folders;
    struct File {
        std::string relative;  // a normal entry name (entry_name.h)
        // How the installed file at its name is kept for a roll-back. None:
        // there is none. Itself: it is this user's and is kept as it is (a
        // hard link to it, or the file itself moved). Copy: it is another
        // user's; a copy of this user's is kept, which gets the installed
        // file's mode (and, run as root, its owner and group) back when it is
        // put back.
        enum class Kept { None, Itself, Copy };
        Kept kept = Kept::None;
        uid_t uid = 0;
        gid_t gid = 0;
        mode_t mode = 0;
    };
    std::vector<File> files;
};

enum class InstallOutcome {
    Installed,   // every file in place, the version recorded
    RolledBack,  // refused or failed: the installation is as it was
    NotWhole,    // the roll-back failed too: the journal and the staging folder are kept for the next start
};

// Moves the staged files of plan (in staging's "files/") into place under a
// journal in the lock's area, keeping each installed file it replaces in
// staging's "old/", then records the version; refused while the journal of an
// earlier install is still there. Anything but Installed is said, with the
// reason, on standard error.
InstallOutcome InstallStaged(const InstallLock& lock, StagingFolder& staging, const InstallPlan& plan);

enum class Recovery {
    Nothing,   // nothing was interrupted, or only the version was recorded again
    Restored,  // installed files were put back as they were before an install
    Skipped,   // what an install left could not be acted on (said why)
    NotWhole,  // files could not be put back (said); the next start tries again
    Busy,      // another process installed or recovered for the whole wait (said)
};

// Run at every start of the updater and of the client, under the install lock
// (waiting for another program that holds it, at most waitSeconds): finishes
// or undoes an install that a kill or a failure interrupted, then removes what
// interrupted updates left (staging folders no journal needs, temporary
// journal, config.xml and download files; only this user's plain files and
// folders, never through a link, never a file another program still writes).
Recovery RecoverInterruptedUpdate(const std::wstring& programFolder, int waitSeconds = kStartWaitSeconds);

// The recovery at a program's start, in the program's own folder. Returns when
// the program may go on. Ends the program with exit code 1 when an install or
// recovery of another process still ran after the wait. When the recovery put
// installed files back, the files this process was loaded from may be the
// ones just replaced: beforeRestart (when given) runs, and the program is
// started again from its own file, with the same arguments and the same
// process id; the new run finds nothing to recover.
void RecoverBeforeStart(void (*beforeRestart)() = nullptr);
