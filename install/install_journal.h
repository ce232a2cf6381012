#pragma once
// Putting an unpacked package in place so that a kill at any moment leaves,
// after the next start of the updater or of the client, every file of the
// package all old or all new, with config.xml in agreement.
//
// Before the first change to the installation a journal is written beside the
// staging folder: the program folder, the staging folder, the version to
// record, the folders the install makes and every file it moves, with whether
// an installed file was there. Its phase says what a start that finds it must
// do: "moving" and "undoing" put every file back as it was, "done" (every
// file in place) only records the version again. The journal is replaced
// whole (new file, fsync, rename), and removed once the install has ended.

#include <string>
#include <vector>

// A folder in which staging folders for the program folder are made, and the
// base of their names: ".<base>.<random>" for a staging folder,
// ".<base>.journal" for the journal of the install that uses it.
struct StagingPlace {
    std::string folder;  // ends with "/"
    std::string base;

    std::string JournalPath() const { return folder + "." + base + ".journal"; }
};

// Writes out the folder's entries, or everything written on its file system.
void SyncFolder(const std::string& folder, bool wholeFileSystem);

// Beside the program folder (in its parent, named after it), then inside it.
std::vector<StagingPlace> StagingPlaces(const std::string& programFolder);

// An install ready to be put in place: the staged tree lies in
// staging + "files/", roll-back copies go to staging + "old/".
struct InstallPlan {
    std::string dest;     // the program folder, ends with "/"
    std::string staging;  // the staging folder, ends with "/"
    std::string version;  // recorded in dest's config.xml at the end; empty: none
    // Folders to make, relative to dest, each after its parent.
    std::vector<std::string> folders;
    struct File {
        std::string relative;
        bool existed = false;  // an installed file lay at its name
    };
    std::vector<File> files;
};

// Moves the staged files of plan into place under a journal written at
// place's journal path, keeping each installed file it replaces in the
// staging folder (a hard link; a move or a copy where a link is refused),
// then records the version. True when everything is in place; false when the
// install was refused or rolled back, with the installation as it was and the
// reason on standard error.
bool InstallStaged(const StagingPlace& place, const InstallPlan& plan);

// Holds the advisory install lock on the program folder while it lives. An
// install holds it from the start of its download to its outcome.
class ProgramFolderLock {
public:
    ProgramFolderLock(const std::string& folder, bool wait);
    ~ProgramFolderLock();
    ProgramFolderLock(const ProgramFolderLock&) = delete;
    ProgramFolderLock& operator=(const ProgramFolderLock&) = delete;

    bool Held() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};

// Run at every start of the updater and of the client, under the install
// lock (skipped while another program holds it, which means an install is
// running): finishes or undoes an install a kill interrupted, then removes
// what interrupted updates left (staging folders without a journal, download
// and config.xml temporary files; only this user's, never through a link).
void RecoverInterruptedUpdate(const std::wstring& programFolder);

// Removes the staging folders an interrupted install left for the program
// folder, except where a journal that could not be acted on still needs them.
void RemoveStagingLeftovers(const std::string& programFolder);
