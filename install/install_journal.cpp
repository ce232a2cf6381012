/*
 * Installs a staged update into the program folder under a journal that lets a later start finish
 * it or undo it. InstallStaged first writes the journal in phase moving. It then keeps roll-back
 * copies under the staging folder's "old", makes new folders and renames files in from "files". It
 * writes the file system out, writes phase done, records the version in config.xml and removes the
 * journal. On failure it writes undoing and Tree::Undo puts everything back.
 * RecoverInterruptedUpdate, holding the install lock, acts on a journal left behind and removes
 * staging folders that no journal needs.
 */
#include "install/install_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/path_helpers.h"
#include "common/plain_file.h"
#include "common/program_path.h"
#include "common/text_codec.h"
#include "install/app_config.h"
#include "install/entry_name.h"
#include "install/replacing_file.h"
#include "install/updater_log.h"

namespace {

constexpr char kJournalName[] = "journal";
constexpr char kJournalHeader[] = "tolvan-update-journal 2";
constexpr char kStagingPrefix[] = "staging.";
// A journal larger than 256 MiB is not read: its text stays empty, the parse fails, and the
// journal and every staging folder are kept.
constexpr off_t kMaxJournalBytes = 256 * 1024 * 1024;

enum class Phase { Moving, Undoing, Done };

const char* PhaseName(Phase phase)
{
    switch (phase) {
    case Phase::Moving:
        return "moving";
    case Phase::Undoing:
        return "undoing";
    case Phase::Done:
        return "done";
    }
    return "";
}

bool IsStagingName(std::string_view name)
{
    const std::string_view prefix = kStagingPrefix;
    // A staging name is this prefix followed by something IsRandomSuffix accepts; only such names
    // are taken from a journal or removed as leftovers.
    return name.substr(0, prefix.size()) == prefix && IsRandomSuffix(name.substr(prefix.size()));
}

// Names may hold any byte but "/" and NUL; the journal is one record a line.
std::string Encode(const std::string& text)
{
    // Each byte up to space, "%" and DEL becomes %XX in upper-case hex; e.g. a space gives "%20"
    // and "%" gives "%25". A field then never holds a blank or a line end.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == '%' || c == 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool Decode(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" needs two more characters, so i + 2 must still be an index inside text.
        if (i + 2 >= text.size())
            return false;
        const std::string hex = text.substr(i + 1, 2);
        // Only upper-case hex is accepted, as Encode writes it; lower-case digits fail the parse.
        if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            return false;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return true;
}

// The test hook: ECG_UPDATER_STOP_AFTER_MOVES=N kills the install dead after
// its Nth step: a roll-back copy kept, a file moved, the journal saying all is
// in place, the version recorded.
void CountChange()
{
    // Read once per process; unset, or anything that does not start with a number, gives 0, which
    // turns the hook off.
    static const long stopAfter = [] {
        const char* value = std::getenv("ECG_UPDATER_STOP_AFTER_MOVES");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static long changes = 0;
    // One counter serves every call in the process, so N counts steps across all of
    // InstallStaged's phases together.
    if (stopAfter > 0 && ++changes == stopAfter)
        raise(SIGKILL);
}

// A roll-back copy is named by the file's index in the plan, so the plan in the journal alone is
// enough to find it again.
std::string KeptName(std::size_t i) { return std::to_string(i); }

class Journal {
public:
    Journal(const InstallLock& lock, const InstallPlan& plan, std::string staging)
        : m_areaFd(lock.AreaFd()), m_path(lock.AreaPath() + kJournalName), m_plan(plan), m_staging(std::move(staging))
    {}

    bool Write(Phase phase)
    {
        // The journal goes through ReplacingFile, as config.xml does, so a failed write leaves the
        // previous journal in place.
        ReplacingFile file(m_areaFd, kJournalName, 0600);
        if (!file.File()) {
            UpdaterLog("the install journal " + m_path + " cannot be made: " + std::strerror(errno));
            return false;
        }
        std::string text = std::string(kJournalHeader) + "\nphase " + PhaseName(phase) + "\ndest " +
                           Encode(m_plan.dest) + "\nstaging " + Encode(m_staging) + "\nversion " +
                           Encode(m_plan.version) + "\n";
        for (const std::string& folder : m_plan.folders)
            text += "folder " + Encode(folder) + "\n";
        for (const InstallPlan::File& f : m_plan.files) {
            // The kind is written as 0, 1 or 2; a copy also records uid, gid and the mode in octal
            // so that the roll-back can give them back.
            switch (f.kept) {
            case InstallPlan::File::Kept::None:
                text += "file 0 ";
                break;
            case InstallPlan::File::Kept::Itself:
                text += "file 1 ";
                break;
            case InstallPlan::File::Kept::Copy: {
                char owner[64];
                std::snprintf(owner, sizeof owner, "file 2 %u %u %o ", static_cast<unsigned>(f.uid),
                              static_cast<unsigned>(f.gid), static_cast<unsigned>(f.mode & 07777));
                text += owner;
                break;
            }
            }
            text += Encode(f.relative) + "\n";
        }
        // The closing "end" marks a whole journal: ParseJournal refuses text that stops before it.
        text += "end\n";
        if (std::fwrite(text.data(), 1, text.size(), file.File()) != text.size() || !file.Commit()) {
            UpdaterLog("the install journal " + m_path + " cannot be written");
            return false;
        }
        // The area folder is written out so that the journal's rename itself lasts through a
        // crash.
        SyncFolder(m_areaFd);
        return true;
    }

    bool Remove()
    {
        if (unlinkat(m_areaFd, kJournalName, 0) != 0 && errno != ENOENT) {
            UpdaterLog("the install journal " + m_path + " cannot be removed: " + std::strerror(errno));
            return false;
        }
        SyncFolder(m_areaFd);
        return true;
    }

private:
    int m_areaFd;
    std::string m_path;
    const InstallPlan& m_plan;
    std::string m_staging;
};

bool ParseFile(const std::string& rest, InstallPlan::File& file)
{
    std::istringstream fields(rest);
    std::string kind;
    fields >> kind;
    // The fields are the kind, for 2 also uid, gid and octal mode, then one blank and the encoded
    // name to the line end; e.g. "2 0 0 755 bin%20x" gives a copy with mode 0755 for "bin x".
    if (kind == "0" || kind == "1") {
        file.kept = kind == "0" ? InstallPlan::File::Kept::None : InstallPlan::File::Kept::Itself;
    } else if (kind == "2") {
        unsigned uid = 0;
        unsigned gid = 0;
        unsigned mode = 0;
        if (!(fields >> uid >> gid >> std::oct >> mode) || mode > 07777)
            return false;
        file.kept = InstallPlan::File::Kept::Copy;
        file.uid = uid;
        file.gid = gid;
        file.mode = mode;
    } else {
        return false;
    }
    std::string name;
    if (fields.get() != ' ' || !std::getline(fields, name) || !Decode(name, file.relative))
        return false;
    // A name that leads outside the folder, lies in the install area or is not in normal form
    // rejects the whole journal.
    return IsNormalEntryName(file.relative);
}

// Reads the journal's text into phase, plan and the staging folder's name.
// False when it is not a whole journal as Journal::Write makes them.
bool ParseJournal(const std::string& text, Phase& phase, InstallPlan& plan, std::string& staging)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kJournalHeader)
        return false;
    bool havePhase = false;
    while (std::getline(lines, line)) {
        const auto blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        std::string value;
        // "end" completes the parse only when a phase was seen; text that runs out before "end"
        // falls through to false.
        if (key == "end")
            return havePhase;
        if (key == "phase") {
            havePhase = true;
            if (rest == "moving")
                phase = Phase::Moving;
            else if (rest == "undoing")
                phase = Phase::Undoing;
            else if (rest == "done")
                phase = Phase::Done;
            else
                return false;
        } else if (key == "file") {
            InstallPlan::File file;
            if (!ParseFile(rest, file))
                return false;
            plan.files.push_back(std::move(file));
        } else if (!Decode(rest, value)) {
            return false;
        } else if (key == "dest") {
            plan.dest = value;
        } else if (key == "staging") {
            staging = value;
        } else if (key == "version") {
            plan.version = value;
        } else if (key == "folder" && IsNormalEntryName(value)) {
            plan.folders.push_back(value);
        } else {
            return false;
        }
    }
    return false;
}

bool RecordVersion(const InstallPlan& plan)
{
    // An empty version records nothing and counts as done.
    if (plan.version.empty())
        return true;
    // A fresh CAppConfig loads config.xml from the plan's folder, so the version goes into the
    // file as it stands now.
    return CAppConfig(plan.dest + "config.xml").SetVersion(Utf8ToWide(plan.version)) == 0;
}

// Copies the plain file at name in fromDir to a new file of this user at name
// in toDir, written out.
bool CopyPlainFile(int fromDir, const std::string& from, int toDir, const std::string& to)
{
    const int in = OpenPlainFileAt(fromDir, from.c_str(), O_RDONLY, 0, kPlainAny);
    if (in < 0)
        return false;
    // With O_EXCL and O_NOFOLLOW the copy is a new file of this user with mode 0600, never an
    // existing name or a link.
    const int out = openat(toDir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        ok = n > 0 && write(out, buffer, static_cast<std::size_t>(n)) == n;
    }
    // The copy counts only once it is written out; on any failure the partial copy is removed, so
    // that no half copy stands as a roll-back copy.
    ok = ok && fsync(out) == 0;
    if (out >= 0 && close(out) != 0)
        ok = false;
    close(in);
    if (!ok && out >= 0)
        unlinkat(toDir, to.c_str(), 0);
    return ok;
}

// What an install or its roll-back works on: the program folder and the
// staging folder's two halves, each reached without a link.
class Tree {
public:
    Tree(int destFd, int filesFd, int oldFd, const InstallPlan& plan)
        : m_dest(destFd), m_files(filesFd), m_oldFd(oldFd), m_plan(plan)
    {}

    // Keeps the installed file i for a roll-back.
    bool Keep(std::size_t i)
    {
        const InstallPlan::File& file = m_plan.files[i];
        const auto [folder, leaf] = SplitLastLevel(file.relative);
        const int dir = m_dest.Open(folder);
        if (dir < 0) {
            UpdaterLog("the installed \"" + file.relative +
                       "\" cannot be kept for a roll-back: " + std::strerror(errno));
            return false;
        }
        const std::string name(leaf);
        const std::string kept = KeptName(i);
        // A file kept as itself gets a second name in "old" by hard link, so it stays installed
        // until Move replaces it. When linking and moving both fail, or for other owners' files,
        // its content is copied instead.
        if (file.kept == InstallPlan::File::Kept::Itself) {
            if (linkat(dir, name.c_str(), m_oldFd, kept.c_str(), 0) == 0)
                return true;
            // A hard link may be refused (no more links, a file system
            // without them): the file itself is moved, the new one takes its
            // place next.
            const int linkError = errno;
            if (renameat(dir, name.c_str(), m_oldFd, kept.c_str()) == 0) {
                SayOnce(m_saidMoved, std::string("a hard link for a roll-back copy was refused (") +
                                         std::strerror(linkError) + "); roll-back copies are moved instead");
                return true;
            }
        } else {
            SayOnce(m_saidCopied, "installed files of other users are kept for a roll-back as copies of this user's");
        }
        if (CopyPlainFile(dir, name, m_oldFd, kept))
            return true;
        UpdaterLog("the installed \"" + file.relative + "\" cannot be kept for a roll-back: " + std::strerror(errno));
        return false;
    }

    bool MakeFolder(const std::string& relative)
    {
        const auto [folder, leaf] = SplitLastLevel(relative);
        const int dir = m_dest.Open(folder);
        const std::string name(leaf);
        struct stat st {};
        // A name already there counts as made only when it really is a folder, looked at without
        // following a link.
        if (dir >= 0 &&
            (mkdirat(dir, name.c_str(), 0777) == 0 ||
             (errno == EEXIST && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))))
            return true;
        UpdaterLog("the folder \"" + relative + "\" cannot be made: " + std::strerror(errno));
        return false;
    }

    bool Move(std::size_t i)
    {
        const std::string& relative = m_plan.files[i].relative;
        const auto [folder, leaf] = SplitLastLevel(relative);
        const std::string name(leaf);
        const int from = m_files.Open(folder);
        const int to = from >= 0 ? m_dest.Open(folder) : -1;
        // The staged file is renamed to the same relative name in the program folder and replaces
        // any installed file there in one step. Both folders come from FolderCache, so the next
        // file in the same folder reopens nothing.
        if (to >= 0 && renameat(from, name.c_str(), to, name.c_str()) == 0)
            return true;
        UpdaterLog("\"" + relative + "\" cannot be put in place: " + std::strerror(errno));
        return false;
    }

    // Puts every file back as it was before the install, whatever moment it
    // was stopped at; running it again changes nothing more. A file whose
    // staged copy is gone was moved in; one still staged was not. True when
    // every file is back; what could not be put back is said.
    bool Undo()
    {
        bool whole = true;
        // Files go back in reverse plan order, and each is tried even after one fails. The folders
        // the plan made are then removed in reverse, each only if it is empty by then.
        for (std::size_t i = m_plan.files.size(); i-- > 0;)
            whole = UndoFile(i) && whole;
        for (auto it = m_plan.folders.rbegin(); it != m_plan.folders.rend(); ++it) {
            const auto [folder, leaf] = SplitLastLevel(*it);
            const int dir = m_dest.Open(folder);
            if (dir >= 0 && unlinkat(dir, std::string(leaf).c_str(), AT_REMOVEDIR) == 0)
                m_changed = true;
        }
        // The cached folder is let go and the whole file system written out, so the put-back state
        // is on disk before the caller removes the journal.
        m_dest.Forget();
        SyncFileSystem(m_oldFd);
        return whole;
    }

    bool Changed() const { return m_changed; }

private:
    static void SayOnce(bool& said, const std::string& text)
    {
        if (!said)
            UpdaterLog(text);
        said = true;
    }

    bool NotPutBack(const std::string& relative, const std::string& why)
    {
        UpdaterLog("\"" + relative + "\" cannot be put back: " + why);
        return false;
    }

    bool UndoFile(std::size_t i)
    {
        const InstallPlan::File& file = m_plan.files[i];
        const auto [folder, leaf] = SplitLastLevel(file.relative);
        const std::string name(leaf);
        const std::string kept = KeptName(i);
        struct stat st {};
        const int staged = m_files.Open(folder);
        // Whether the file was moved in is read from the staging side: a missing staged file, or a
        // missing staged folder, means that Move ran for it.
        const bool moved = staged < 0 || fstatat(staged, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
        std::string failed;
        const int dir = m_dest.Open(folder, &failed);
        if (dir < 0) {
            const int error = errno;
            // A new file whose folder is gone is gone with it.
            if (error == ENOENT && file.kept == InstallPlan::File::Kept::None)
                return true;
            return NotPutBack(file.relative, "\"" + failed + "\" " +
                                                 (error == ELOOP     ? std::string("is a link, which is not followed")
                                                  : error == ENOTDIR ? std::string("is not a folder")
                                                                     : std::strerror(error)));
        }
        const bool atItsName = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (file.kept == InstallPlan::File::Kept::None) {
            // A new file, with nothing kept, is removed only when it was moved in and something
            // stands at its name; a file still staged was never installed.
            if (!moved || !atItsName)
                return true;
            if (unlinkat(dir, name.c_str(), 0) != 0)
                return NotPutBack(file.relative,
                                  std::string("the new file cannot be removed: ") + std::strerror(errno));
            m_changed = true;
            return true;
        }
        struct stat copy {};
        if (fstatat(m_oldFd, kept.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0) {
            // Never kept (stopped before), or already put back.
            return true;
        }
        // The copy is looked at without following a link, and only a plain file of this effective
        // user goes back into the program folder.
        if (!S_ISREG(copy.st_mode) || copy.st_uid != geteuid())
            return NotPutBack(file.relative, "its roll-back copy is not a plain file of this user; it is kept");
        // Not moved and still at its name: the copy is a second name or a
        // copy of it.
        if (!moved && atItsName)
            return true;
        if (file.kept == InstallPlan::File::Kept::Copy)
            GiveBackOwnerAndMode(file, kept);
        // The rename puts the kept copy back at its name and replaces the new file in one step; it
        // also uses the copy up, so a second run finds nothing to do.
        if (renameat(m_oldFd, kept.c_str(), dir, name.c_str()) != 0)
            return NotPutBack(file.relative, std::strerror(errno));
        m_changed = true;
        return true;
    }

    // A copy goes back with the installed file's mode, and run as root with
    // its owner and group (before the mode: a change of owner clears set-id
    // bits).
    void GiveBackOwnerAndMode(const InstallPlan::File& file, const std::string& kept)
    {
        const bool root = geteuid() == 0;
        // Only root gives a copy its recorded owner and keeps set-id and sticky bits; any other
        // user puts back the permission bits alone (mode & 0777).
        if (root && fchownat(m_oldFd, kept.c_str(), file.uid, file.gid, AT_SYMLINK_NOFOLLOW) != 0)
            UpdaterLog("\"" + file.relative + "\" goes back without its owner and group: " + std::strerror(errno));
        if (!root)
            SayOnce(m_saidOwner, "files of other users are put back as this user's copies");
        fchmodat(m_oldFd, kept.c_str(), file.mode & (root ? 07777 : 0777), 0);
    }

    FolderCache m_dest;
    FolderCache m_files;
    int m_oldFd;
    const InstallPlan& m_plan;
    bool m_saidMoved = false;
    bool m_saidCopied = false;
    bool m_saidOwner = false;
    bool m_changed = false;
};

// What the journal's recovery tells the sweep of leftovers: its result and which staging folders
// to spare.
struct Journaled {
    Recovery result = Recovery::Nothing;
    // The staging folder the journal still needs; all of them when the
    // journal could not be read.
    std::string keep;
    bool keepAll = false;
};

// An open folder of this user, reached without a link; -1 otherwise.
int OpenOwnFolder(int dirFd, const char* name)
{
    const int fd = OpenFolderBelow(dirFd, name);
    struct stat st {};
    // A folder that is not this effective user's is closed and reported as EPERM.
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string ReadAll(int fd)
{
    std::string text;
    char chunk[65536];
    ssize_t n = 0;
    // Reads interrupted by a signal are retried; any other read error ends the loop with the text
    // read so far.
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// Acts on the journal an interrupted install left in the area.
Journaled RecoverJournal(const InstallLock& lock)
{
    Journaled out;
    const std::string path = lock.AreaPath() + kJournalName;
    const int fd = OpenPlainFileAt(lock.AreaFd(), kJournalName, O_RDONLY, 0, kPlainOwnFile | kPlainOneLink);
    // With no journal there is nothing to recover, and every staging folder may be removed.
    if (fd < 0 && errno == ENOENT)
        return out;
    // From here on every early return keeps everything: keepAll spares all staging folders, and
    // the result is Skipped until the journal proves sound.
    out.keepAll = true;
    out.result = Recovery::Skipped;
    if (fd < 0) {
        UpdaterLog("the install journal " + path + " is " + PlainFileReason(errno) +
                   ", not one this user wrote; it and the staging folders are kept as they are");
        return out;
    }
    struct stat st {};
    const bool small = fstat(fd, &st) == 0 && st.st_size <= kMaxJournalBytes;
    const std::string text = small ? ReadAll(fd) : std::string();
    close(fd);
    Phase phase = Phase::Moving;
    InstallPlan plan;
    std::string staging;
    if (!ParseJournal(text, phase, plan, staging) || !IsStagingName(staging)) {
        UpdaterLog("the install journal " + path + " cannot be read; it and the staging folders are kept as they are");
        return out;
    }
    // The journal must name this same program folder, spelled as InstallLock spells it, with its
    // trailing "/".
    if (plan.dest != lock.Folder()) {
        UpdaterLog("the install journal " + path + " names another program folder (" + plan.dest +
                   "); it and the staging folders are kept as they are");
        return out;
    }
    out.keepAll = false;
    out.keep = staging;
    Journal journal(lock, plan, staging);
    // Phase done means that every file is in place and only the version is left; if it cannot be
    // recorded, the update is undone instead.
    if (phase == Phase::Done) {
        if (RecordVersion(plan)) {
            UpdaterLog("an interrupted update had put every file in place; version " + plan.version +
                       " is recorded in config.xml");
            // A journal that stays says the same to the next start.
            if (journal.Remove())
                out.keep.clear();
            out.result = Recovery::Nothing;
            return out;
        }
        UpdaterLog("an interrupted update had put every file in place, but its version cannot be recorded; "
                   "it is undone");
    }
    // The staging folder and both its halves must be folders of this user reached without a link;
    // the outer descriptor is needed only to open them.
    const int stagingFd = OpenOwnFolder(lock.AreaFd(), staging.c_str());
    const int filesFd = stagingFd >= 0 ? OpenOwnFolder(stagingFd, "files") : -1;
    const int oldFd = stagingFd >= 0 ? OpenOwnFolder(stagingFd, "old") : -1;
    if (stagingFd >= 0)
        close(stagingFd);
    if (filesFd < 0 || oldFd < 0) {
        UpdaterLog("the staging folder " + lock.AreaPath() + staging +
                   "/ of an interrupted update is missing or is not this user's; the journal is kept as it is");
        for (const int f : {filesFd, oldFd})
            if (f >= 0)
                close(f);
        return out;
    }
    // Once undoing has begun a later start must not take the state for moves.
    if (phase != Phase::Undoing)
        journal.Write(Phase::Undoing);
    Tree tree(lock.FolderFd(), filesFd, oldFd, plan);
    const bool whole = tree.Undo();
    close(filesFd);
    close(oldFd);
    if (whole && journal.Remove()) {
        UpdaterLog("an interrupted update was undone: every file of it is as it was before (" +
                   std::to_string(plan.files.size()) + " files)");
        // Restored only when a file or folder was actually changed, so an install stopped before
        // any change gives Nothing and no restart.
        out.result = tree.Changed() ? Recovery::Restored : Recovery::Nothing;
        out.keep.clear();
        return out;
    }
    UpdaterLog("the installation is not whole: an interrupted update could not be undone completely; its journal "
               "and roll-back copies are kept, and the next start tries again");
    // keep still names the journal's staging folder, so the roll-back copies stay for the next
    // start.
    out.result = Recovery::NotWhole;
    return out;
}

// Staging folders and temporary journal files that no journal needs.
void RemoveAreaLeftovers(const InstallLock& lock, const Journaled& journaled)
{
    // Temporary journal files go whatever the journal said; staging folders are spared when
    // keepAll is set.
    RemoveTemporaryLeftovers(lock.AreaFd(), lock.AreaPath(), kJournalName);
    if (journaled.keepAll)
        return;
    for (const std::string& name : NamesIn(lock.AreaFd())) {
        struct stat st {};
        // Only real folders of this user with a staging name are removed, never the one that the
        // journal still needs.
        if (!IsStagingName(name) || name == journaled.keep ||
            fstatat(lock.AreaFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const std::string path = lock.AreaPath() + name;
        UpdaterLog(RemoveTreeAt(lock.AreaFd(), name)
                       ? "removed the leftover " + path + " of an interrupted update"
                       : "the leftover " + path +
                             " of an interrupted update cannot be removed: " + std::strerror(errno));
    }
}

// config.xml's and the download's temporary files, which their writers hold
// locked while they write.
void RemoveProgramFolderLeftovers(const InstallLock& lock)
{
    // Also runs when the area is missing or refused, as long as the program folder itself could be
    // opened.
    if (lock.FolderFd() < 0)
        return;
    RemoveTemporaryLeftovers(lock.FolderFd(), lock.Folder(), "config.xml");
    const int update = OpenFolderBelow(lock.FolderFd(), "update");
    if (update < 0)
        return;
    for (const char* package : {"update.zip", "setup"})
        RemoveTemporaryLeftovers(update, lock.Folder() + "update/", package);
    close(update);
}

[[noreturn]] void StartAgain()
{
    const std::string program = ProgramFilePath();
    // The arguments come again from /proc/self/cmdline, split at each NUL; e.g. "app\0-x\0" gives
    // "app" and "-x". With none, the program path alone becomes argv[0].
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    if (args.empty())
        args.push_back(program);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    UpdaterLog("the programs of this installation were put back; this program starts again from " + program);
    // Buffered output is flushed first, since execv replaces the process and would drop it.
    std::fflush(nullptr);
    execv(program.c_str(), argv.data());
    UpdaterLog("this program cannot start again from " + program + ": " + std::strerror(errno) + "; this start ends");
    std::exit(1);
}

}  // namespace

StagingFolder::StagingFolder(const InstallLock& lock) : m_areaFd(lock.AreaFd()), m_areaPath(lock.AreaPath())
{
    struct stat folder {};
    // Without the lock nothing is made, and Name() stays empty.
    if (!lock.Held() || fstat(lock.FolderFd(), &folder) != 0)
        return;
    // Up to 100 random names are tried; a name already taken tries another, and any other error
    // gives up.
    for (int attempt = 0; attempt < 100 && m_name.empty(); ++attempt) {
        const std::string candidate = kStagingPrefix + RandomSuffix();
        if (mkdirat(m_areaFd, candidate.c_str(), 0700) == 0)
            m_name = candidate;
        else if (errno != EEXIST)
            return;
    }
    if (m_name.empty())
        return;
    const int fd = OpenFolderBelow(m_areaFd, m_name);
    struct stat st {};
    // The staging folder must be on the program folder's device, because renameat moves files only
    // within one file system. "files" and "old" are opened only when both were made; otherwise
    // their descriptors stay -1.
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == folder.st_dev && mkdirat(fd, "files", 0700) == 0 &&
        mkdirat(fd, "old", 0700) == 0) {
        m_filesFd = OpenFolderBelow(fd, "files");
        m_oldFd = m_filesFd >= 0 ? OpenFolderBelow(fd, "old") : -1;
    }
    if (fd >= 0)
        close(fd);
}

StagingFolder::~StagingFolder()
{
    for (const int fd : {m_filesFd, m_oldFd})
        if (fd >= 0)
            close(fd);
    // A staging folder marked with Keep stays for the recovery; otherwise it is removed with all
    // it holds.
    if (m_name.empty() || m_keep)
        return;
    if (!RemoveTreeAt(m_areaFd, m_name))
        UpdaterLog("the unpacking folder " + Path() + " cannot be removed: " + std::strerror(errno));
}

InstallOutcome InstallStaged(const InstallLock& lock, StagingFolder& staging, const InstallPlan& plan)
{
    struct stat st {};
    // A journal still present blocks the install: it must be acted on first, and writing over it
    // would lose what it has to undo.
    if (fstatat(lock.AreaFd(), kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        UpdaterLog("the journal of an earlier install is still in " + lock.AreaPath() +
                   "; nothing is installed until a start of the updater or the client has acted on it");
        return InstallOutcome::RolledBack;
    }
    Journal journal(lock, plan, staging.Name());
    // The moving journal is on disk before anything changes, so a stop at any later step is undone
    // by the next start.
    if (!journal.Write(Phase::Moving)) {
        UpdaterLog("nothing was installed");
        return InstallOutcome::RolledBack;
    }
    Tree tree(lock.FolderFd(), staging.FilesFd(), staging.OldFd(), plan);
    bool ok = true;
    // Every roll-back copy is kept before any file moves; files kept as None are new and need
    // none.
    for (std::size_t i = 0; ok && i < plan.files.size(); ++i) {
        if (plan.files[i].kept == InstallPlan::File::Kept::None)
            continue;
        ok = tree.Keep(i);
        CountChange();
    }
    // Folders are made before any move, so each moved file finds its folder.
    for (std::size_t i = 0; ok && i < plan.folders.size(); ++i)
        ok = tree.MakeFolder(plan.folders[i]);
    for (std::size_t i = 0; ok && i < plan.files.size(); ++i) {
        ok = tree.Move(i);
        CountChange();
    }
    if (ok) {
        // The one write-out of the install: the staged data, the roll-back
        // copies and the moves reach the disk before the journal says that
        // every file is in place. Until then the journal that says "moving"
        // (written out on its own) undoes whatever of them made it.
        SyncFileSystem(lock.FolderFd());
        ok = journal.Write(Phase::Done);
        if (ok)
            CountChange();
    }
    if (ok && !RecordVersion(plan)) {
        UpdaterLog("the new version cannot be recorded in config.xml");
        ok = false;
    }
    if (ok) {
        CountChange();
        // A journal that cannot be removed still says done; its staging folder is kept so that the
        // next start can act on it.
        if (!journal.Remove())
            staging.Keep();
        return InstallOutcome::Installed;
    }
    // Every failure after the first journal write lands here, whether in keeping, making, moving,
    // writing done or recording the version.
    journal.Write(Phase::Undoing);
    if (tree.Undo() && journal.Remove()) {
        UpdaterLog("the update was rolled back; the installation is as it was");
        return InstallOutcome::RolledBack;
    }
    staging.Keep();
    UpdaterLog("the installation is not whole: the update could not be rolled back completely; its journal and "
               "roll-back copies are kept, and the next start of the updater or the client tries again");
    return InstallOutcome::NotWhole;
}

Recovery RecoverInterruptedUpdate(const std::wstring& programFolder, int waitSeconds)
{
    // The area is not made here: a folder without one has nothing to recover.
    const InstallLock lock(WideToUtf8(programFolder), false, waitSeconds);
    Recovery result = Recovery::Nothing;
    switch (lock.GetState()) {
    case InstallLock::State::Held: {
        const Journaled journaled = RecoverJournal(lock);
        RemoveAreaLeftovers(lock, journaled);
        result = journaled.result;
        break;
    }
    case InstallLock::State::NoArea:
        break;
    case InstallLock::State::Refused:
        UpdaterLog("the recovery of interrupted updates is skipped: " + lock.Why());
        result = Recovery::Skipped;
        break;
    case InstallLock::State::Busy:
        UpdaterLog(lock.Why());
        // Busy returns at once and leaves the program folder's temporary files to the process that
        // holds the lock.
        return Recovery::Busy;
    }
    RemoveProgramFolderLeftovers(lock);
    return result;
}

void RecoverBeforeStart(void (*beforeRestart)())
{
    // Busy ends the process; Restored runs the caller's hook and restarts through StartAgain,
    // which does not return; any other result goes on with this start.
    switch (RecoverInterruptedUpdate(GetModulePath(false))) {
    case Recovery::Busy:
        UpdaterLog("this start ends: it does not run on an installation that is being changed");
        std::fflush(nullptr);
        std::exit(1);
    case Recovery::Restored:
        if (beforeRestart)
            beforeRestart();
        StartAgain();
    default:
        return;
    }
}
