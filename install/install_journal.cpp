#include "install/install_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/text_codec.h"
#include "install/app_config.h"
#include "install/replacing_file.h"
#include "install/updater_log.h"

namespace {

constexpr const char* kJournalHeader = "tolvan-update-journal 1";
constexpr const char* kInsideBase = "update-staging";
constexpr off_t kMaxJournalBytes = 256 * 1024 * 1024;
constexpr const char* kSuffixDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kSuffixLength = 8;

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

// Names may hold any byte but "/" and NUL; the journal is one record a line.
std::string Encode(const std::string& text)
{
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
        if (i + 2 >= text.size())
            return false;
        const std::string hex = text.substr(i + 1, 2);
        if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            return false;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A relative name below a folder: no empty, "." or ".." level, no leading "/".
bool IsPlainRelative(const std::string& relative)
{
    if (relative.empty() || relative.front() == '/' || relative.back() == '/')
        return false;
    std::stringstream levels(relative);
    std::string level;
    while (std::getline(levels, level, '/'))
        if (level.empty() || level == "." || level == "..")
            return false;
    return true;
}

// The test hook: ECG_UPDATER_STOP_AFTER_MOVES=N kills the install dead after
// its Nth step: a roll-back copy kept, a file moved, the journal saying all is
// in place, the version recorded.
void CountChange()
{
    static const long stopAfter = [] {
        const char* value = std::getenv("ECG_UPDATER_STOP_AFTER_MOVES");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static long changes = 0;
    if (stopAfter > 0 && ++changes == stopAfter)
        raise(SIGKILL);
}

class Journal {
public:
    Journal(const StagingPlace& place, const InstallPlan& plan) : m_path(place.JournalPath()), m_plan(plan) {}

    bool Write(Phase phase)
    {
        ReplacingFile file(m_path);
        if (!file.File()) {
            UpdaterLog("the install journal " + m_path + " cannot be made: " + std::strerror(errno));
            return false;
        }
        std::string text = std::string(kJournalHeader) + "\nphase " + PhaseName(phase) + "\ndest " +
                           Encode(m_plan.dest) + "\nstaging " + Encode(m_plan.staging) + "\nversion " +
                           Encode(m_plan.version) + "\n";
        for (const std::string& folder : m_plan.folders)
            text += "folder " + Encode(folder) + "\n";
        for (const InstallPlan::File& f : m_plan.files)
            text += std::string("file ") + (f.existed ? "1 " : "0 ") + Encode(f.relative) + "\n";
        text += "end\n";
        if (std::fwrite(text.data(), 1, text.size(), file.File()) != text.size() || !file.Commit()) {
            UpdaterLog("the install journal " + m_path + " cannot be written");
            return false;
        }
        SyncFolder(m_path.substr(0, m_path.rfind('/') + 1), false);
        return true;
    }

    void Remove()
    {
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
            UpdaterLog("the install journal " + m_path + " cannot be removed: " + std::strerror(errno));
        SyncFolder(m_path.substr(0, m_path.rfind('/') + 1), false);
    }

private:
    std::string m_path;
    const InstallPlan& m_plan;
};

std::string KeptPath(const InstallPlan& plan, std::size_t i) { return plan.staging + "old/" + std::to_string(i); }
std::string StagedPath(const InstallPlan& plan, std::size_t i)
{
    return plan.staging + "files/" + plan.files[i].relative;
}

bool CopyFile(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    const int out = fstat(in, &st) == 0 && S_ISREG(st.st_mode)
                        ? open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                        : -1;
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        ok = n > 0 && write(out, buffer, static_cast<std::size_t>(n)) == n;
    }
    ok = ok && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
    if (out >= 0 && close(out) != 0)
        ok = false;
    close(in);
    if (!ok && out >= 0)
        unlink(to.c_str());
    return ok;
}

// Keeps the installed file for a roll-back. A hard link leaves it in place; a
// system that refuses one (protected hard links, a file of another owner)
// gets a move, and one that refuses that a copy.
bool KeepInstalled(const std::string& installed, const std::string& kept, bool& said)
{
    if (link(installed.c_str(), kept.c_str()) == 0)
        return true;
    const int linkError = errno;
    const bool moved = rename(installed.c_str(), kept.c_str()) == 0;
    if (!moved && !CopyFile(installed, kept)) {
        UpdaterLog("the installed " + installed + " cannot be kept for a roll-back (hard link: " +
                   std::strerror(linkError) + "; move and copy failed too)");
        return false;
    }
    if (!said) {
        UpdaterLog(std::string("a hard link for a roll-back copy was refused (") + std::strerror(linkError) +
                   "); roll-back copies are " + (moved ? "moved" : "copied") + " instead");
        said = true;
    }
    return true;
}

bool MakeFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    struct stat st {};
    return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts every file back as it was before the install, whatever moment it was
// stopped at; running it again changes nothing more. A file whose staged copy
// is gone was moved in; one still staged was not.
void Undo(const InstallPlan& plan)
{
    for (std::size_t i = plan.files.size(); i-- > 0;) {
        const std::string target = plan.dest + plan.files[i].relative;
        const std::string kept = KeptPath(plan, i);
        const bool moved = !Exists(StagedPath(plan, i));
        if (Exists(kept)) {
            // Not moved and still at its name: the copy is a link or a copy of it.
            if (!moved && Exists(target))
                continue;
            if (rename(kept.c_str(), target.c_str()) != 0)
                UpdaterLog("\"" + plan.files[i].relative + "\" cannot be put back: " + std::strerror(errno));
        } else if (moved && !plan.files[i].existed) {
            if (unlink(target.c_str()) != 0 && errno != ENOENT)
                UpdaterLog("the new \"" + plan.files[i].relative + "\" cannot be removed: " + std::strerror(errno));
        }
    }
    for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it)
        rmdir((plan.dest + *it).c_str());
    SyncFolder(plan.dest, false);
}

bool RecordVersion(const InstallPlan& plan)
{
    if (plan.version.empty())
        return true;
    return CAppConfig(plan.dest + "config.xml").SetVersion(Utf8ToWide(plan.version)) == 0;
}

// Undoes an install under its journal and removes the journal.
void RollBack(Journal& journal, const InstallPlan& plan)
{
    // Once undoing has begun a later start must not take the state for moves.
    journal.Write(Phase::Undoing);
    Undo(plan);
    journal.Remove();
}

bool ReadJournal(const std::string& path, Phase& phase, InstallPlan& plan)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxJournalBytes &&
        (st.st_uid == geteuid() || geteuid() == 0)) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    close(fd);

    std::stringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kJournalHeader)
        return false;
    bool ended = false;
    bool havePhase = false;
    while (!ended && std::getline(lines, line)) {
        const auto blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        std::string value;
        if (key == "end") {
            ended = true;
        } else if (key == "phase") {
            havePhase = true;
            if (rest == "moving")
                phase = Phase::Moving;
            else if (rest == "undoing")
                phase = Phase::Undoing;
            else if (rest == "done")
                phase = Phase::Done;
            else
                return false;
        } else if (key == "file" && rest.size() > 2 && (rest[0] == '0' || rest[0] == '1') && rest[1] == ' ' &&
                   Decode(rest.substr(2), value) && IsPlainRelative(value)) {
            plan.files.push_back({value, rest[0] == '1'});
        } else if (!Decode(rest, value)) {
            return false;
        } else if (key == "dest") {
            plan.dest = value;
        } else if (key == "staging") {
            plan.staging = value;
        } else if (key == "version") {
            plan.version = value;
        } else if (key == "folder" && IsPlainRelative(value)) {
            plan.folders.push_back(value);
        } else {
            return false;
        }
    }
    return ended && havePhase;
}

// The journal's staging folder must be one this place makes: a journal that
// names anything else is not acted on.
bool StagingBelongsTo(const StagingPlace& place, const std::string& staging)
{
    const std::string prefix = place.folder + "." + place.base + ".";
    if (staging.size() != prefix.size() + kSuffixLength + 1 || staging.compare(0, prefix.size(), prefix) != 0 ||
        staging.back() != '/')
        return false;
    const std::string suffix = staging.substr(prefix.size(), kSuffixLength);
    return suffix.find_first_not_of(kSuffixDigits) == std::string::npos;
}

std::string FolderWithSlash(const std::wstring& folder)
{
    std::string path = WideToUtf8(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Acts on the journal an interrupted install left in place. False when there
// is one that could not be acted on (its staging folder is then kept).
bool RecoverAt(const StagingPlace& place, const std::string& dest)
{
    const std::string path = place.JournalPath();
    if (!Exists(path))
        return true;
    Phase phase = Phase::Moving;
    InstallPlan plan;
    if (!ReadJournal(path, phase, plan) || plan.dest != dest || !StagingBelongsTo(place, plan.staging)) {
        UpdaterLog("the install journal " + path +
                   " cannot be read or does not belong to this program folder; it and its staging folder are kept");
        return false;
    }
    Journal journal(place, plan);
    if (phase == Phase::Done) {
        if (RecordVersion(plan)) {
            journal.Remove();
            UpdaterLog("an interrupted update had put every file in place; version " + plan.version +
                       " is recorded in config.xml");
            return true;
        }
        UpdaterLog("an interrupted update had put every file in place, but its version cannot be recorded; "
                   "it is undone");
    }
    RollBack(journal, plan);
    UpdaterLog("an interrupted update was undone: every file of it is as it was before (" +
               std::to_string(plan.files.size()) + " files)");
    return true;
}

}  // namespace

void SyncFolder(const std::string& folder, bool wholeFileSystem)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (wholeFileSystem)
        syncfs(fd);
    else
        fsync(fd);
    close(fd);
}

std::vector<StagingPlace> StagingPlaces(const std::string& programFolder)
{
    const std::string trimmed = programFolder.substr(0, programFolder.size() - 1);
    const auto slash = trimmed.rfind('/');
    StagingPlace beside{slash == std::string::npos ? std::string("./") : trimmed.substr(0, slash + 1),
                        trimmed.substr(slash == std::string::npos ? 0 : slash + 1) + ".update"};
    return {beside, {programFolder, kInsideBase}};
}

bool InstallStaged(const StagingPlace& place, const InstallPlan& plan)
{
    Journal journal(place, plan);
    if (!journal.Write(Phase::Moving)) {
        UpdaterLog("nothing was installed");
        return false;
    }
    bool said = false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < plan.files.size(); ++i) {
        if (!plan.files[i].existed)
            continue;
        ok = KeepInstalled(plan.dest + plan.files[i].relative, KeptPath(plan, i), said);
        CountChange();
    }
    for (std::size_t i = 0; ok && i < plan.folders.size(); ++i) {
        ok = MakeFolder(plan.dest + plan.folders[i]);
        if (!ok)
            UpdaterLog("the folder \"" + plan.folders[i] + "\" cannot be made: " + std::strerror(errno));
    }
    for (std::size_t i = 0; ok && i < plan.files.size(); ++i) {
        ok = rename(StagedPath(plan, i).c_str(), (plan.dest + plan.files[i].relative).c_str()) == 0;
        if (!ok)
            UpdaterLog("\"" + plan.files[i].relative + "\" cannot be put in place: " + std::strerror(errno));
        CountChange();
    }
    if (ok) {
        // The moves reach the disk before the journal says they are done.
        SyncFolder(plan.dest, true);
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
        journal.Remove();
        return true;
    }
    RollBack(journal, plan);
    UpdaterLog("the update was rolled back; the installation is as it was");
    return false;
}

ProgramFolderLock::ProgramFolderLock(const std::string& folder, bool wait)
    : m_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (m_fd >= 0 && flock(m_fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
        m_held = true;
}

ProgramFolderLock::~ProgramFolderLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

void RemoveStagingLeftovers(const std::string& programFolder)
{
    for (const StagingPlace& place : StagingPlaces(programFolder)) {
        if (Exists(place.JournalPath()))
            continue;
        RemoveTemporaryLeftovers(place.folder, place.base, true);
        RemoveTemporaryLeftovers(place.folder, place.base + ".journal", false);
    }
}

void RecoverInterruptedUpdate(const std::wstring& programFolder)
{
    const std::string folder = FolderWithSlash(programFolder);
    const ProgramFolderLock lock(folder, false);
    if (!lock.Held())
        return;
    for (const StagingPlace& place : StagingPlaces(folder))
        RecoverAt(place, folder);
    RemoveStagingLeftovers(folder);
    RemoveTemporaryLeftovers(folder, "config.xml", false);
    for (const char* package : {"update.zip", "setup"})
        RemoveTemporaryLeftovers(folder + "update/", package, false);
}
