#include "device/rec_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/plain_file.h"
#include "common/record_name.h"
#include "device/dll_log.h"
#include "device/proto.h"
#include "device/rescue_place.h"

namespace {

constexpr off_t kRecordingSizeV1 = kInfoV1DeviceSize + kInfoV1UserSize + off_t{kRecordsV1} * kRecordSize;
constexpr off_t kRecordingSizeV2 =
    kInfoV2Ext2Size + kInfoV2Ext1Size + kInfoV2DeviceSize + kInfoV2UserSize + off_t{kRecordsV2} * kRecordSize;
static_assert(kRecordingSizeV1 == 32615174 && kRecordingSizeV2 == 32623150, "the recording file's two lengths");

constexpr int kMaxPlacementTries = 100000;  // about ten weeks of minutes
constexpr int kMaxPartNames = 1000;
constexpr size_t kWriteChunk = 1 << 20;

// A folder that files are made and named in: through its open descriptor
// when it has one (the rescue place, whose levels were checked as it was
// opened), else by its path.
struct Folder {
    int fd;            // AT_FDCWD: by path
    std::string path;  // with a trailing "/"; what is said of a file in it
    // The name to hand to the *at calls for a file of the folder.
    std::string At(const std::string& leaf) const { return fd == AT_FDCWD ? path + leaf : leaf; }
};

// A file named by its whole path.
const Folder kByPath{AT_FDCWD, std::string()};

// The recording's file image in two pieces: the info blocks of the job, then
// the records of its store, which lie one after another.
struct Span {
    const uint8_t* data;
    size_t size;
};

bool ImageOf(const DeviceSession& s, const SaveJob& job, Span spans[2], std::string& why)
{
    const int count = job.nVersion == 1 ? kRecordsV1 : kRecordsV2;
    const int stored = job.nVersion == 1 ? s.nRecordsV1 : s.nRecordsV2;
    if (stored < count) {
        why = "record store holds " + std::to_string(stored) + " records";
        return false;
    }
    const std::vector<uint8_t>& store = job.nVersion == 1 ? s.RecordStoreV1 : s.RecordStoreV2;
    spans[0] = {job.Info, static_cast<size_t>(job.nInfoSize)};
    spans[1] = {store.data(), static_cast<size_t>(count) * kRecordSize};
    return true;
}

size_t ImageSize(const Span* spans) { return spans[0].size + spans[1].size; }

// Hands the image's bytes from `from` on to fn(offset, bytes, count) in
// pieces of at most kWriteChunk; stops early when fn returns false.
template <typename Fn>
void ForEachPiece(const Span* spans, size_t from, Fn fn)
{
    size_t base = 0;
    for (int i = 0; i < 2; ++i) {
        for (size_t at = from > base ? from - base : 0; at < spans[i].size;) {
            const size_t n = std::min(kWriteChunk, spans[i].size - at);
            if (!fn(base + at, spans[i].data + at, n))
                return;
            at += n;
        }
        base += spans[i].size;
    }
}

int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// 0, or the errno of the write that failed (ENOSPC when the disk is full).
int WriteAt(int fd, const uint8_t* data, size_t size, size_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? ErrnoOr(EIO) : ENOSPC;
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<size_t>(n);
    }
    return 0;
}

// True when the file's first `size` bytes are the image's.
bool HoldsPrefix(int fd, const Span* spans, size_t size)
{
    if (size > ImageSize(spans))
        return false;
    std::vector<uint8_t> buffer(kWriteChunk);
    bool same = true;
    ForEachPiece(spans, 0, [&](size_t at, const uint8_t* bytes, size_t n) {
        if (at >= size)
            return false;
        n = std::min(n, size - at);
        const ssize_t got = ::pread(fd, buffer.data(), n, static_cast<off_t>(at));
        same = got == static_cast<ssize_t>(n) && std::memcmp(buffer.data(), bytes, n) == 0;
        return same;
    });
    return same;
}

// Creates a temporary file for base in the folder under a name no file has
// yet: base ".part", then base ".2.part" and so on (a temporary file left by
// a killed program keeps its bytes). -1 with errno.
int CreatePart(const Folder& folder, const std::string& base, std::string& leaf, mode_t mode)
{
    for (int n = 1; n <= kMaxPartNames; ++n) {
        leaf = n == 1 ? base + ".part" : base + "." + std::to_string(n) + ".part";
        const int fd = OpenPlainFileAt(folder.fd, folder.At(leaf).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True while the name still leads to the open file.
bool NameLeadsTo(const Folder& folder, const std::string& leaf, int fd)
{
    struct stat byFd {};
    struct stat byName {};
    return ::fstat(fd, &byFd) == 0 &&
           ::fstatat(folder.fd, folder.At(leaf).c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(byFd, byName);
}

// True while the name still leads to the open file and the file has no
// other name.
bool NameIsFile(const Folder& folder, const std::string& leaf, int fd)
{
    struct stat byFd {};
    return ::fstat(fd, &byFd) == 0 && S_ISREG(byFd.st_mode) && byFd.st_nlink == 1 && NameLeadsTo(folder, leaf, fd);
}

// Removes the name of a file of our own, unless something else has been put
// at it.
void RemoveOwnFile(const Folder& folder, const std::string& leaf, int fd)
{
    if (NameLeadsTo(folder, leaf, fd))
        ::unlinkat(folder.fd, folder.At(leaf).c_str(), 0);
}

void ForgetPart(SaveJob& job)
{
    if (job.nPartFd >= 0)
        ::close(job.nPartFd);
    job.nPartFd = -1;
    job.PartPath.clear();
}

// A read-only descriptor of the open file fd (named path). Held between
// attempts, it keeps the file's identity (its inode cannot be reused while
// open) without holding the file system open for writing, so BinData/ can
// still be made read-only meanwhile. -1 with errno.
int ReopenReadOnly(int fd, const std::string& path)
{
    const int held = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (held >= 0)
        return held;
    const int byName = OpenPlainFile(path.c_str(), O_RDONLY);
    struct stat a {};
    struct stat b {};
    if (byName >= 0 && ::fstat(fd, &a) == 0 && ::fstat(byName, &b) == 0 && SameFile(a, b))
        return byName;
    if (byName >= 0)
        ::close(byName);
    errno = EIO;
    return -1;
}

// The temporary file in dir of the job's next attempt at the recording
// name, open for writing, and where writing goes on: the file that the
// first attempt created (the job holds it open) after the bytes it holds,
// while its name still leads to that very file alone and its bytes are this
// recording's; otherwise a new file (whatever was put at the old name is
// left alone). -1 with errno.
int OpenPart(const Span* spans, SaveJob& job, const std::string& dir, const std::string& name, size_t& offset)
{
    if (job.nPartFd >= 0) {
        const int fd = OpenPlainFile(job.PartPath.c_str(), O_RDWR);
        // A folder that refuses writing for now (read-only, no room) keeps
        // the file for a later attempt; a name that no longer leads to a
        // plain file of its own gives it up.
        if (fd < 0 && errno != ENOENT && errno != ELOOP && errno != EINVAL && errno != EMLINK)
            return -1;
        struct stat held {};
        struct stat now {};
        if (fd >= 0 && ::fstat(job.nPartFd, &held) == 0 && ::fstat(fd, &now) == 0 && SameFile(held, now) &&
            HoldsPrefix(fd, spans, static_cast<size_t>(now.st_size))) {
            offset = static_cast<size_t>(now.st_size);
            return fd;
        }
        if (fd >= 0)
            ::close(fd);
        ForgetPart(job);
    }
    const Folder folder{AT_FDCWD, dir};
    std::string leaf;
    const int fd = CreatePart(folder, name, leaf, 0666);
    if (fd < 0)
        return -1;
    const std::string path = dir + leaf;
    const int held = ReopenReadOnly(fd, path);
    if (held < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    job.PartPath = path;
    job.nPartFd = held;
    offset = 0;
    return fd;
}

void SyncFolder(const Folder& folder)
{
    if (folder.fd != AT_FDCWD) {
        ::fsync(folder.fd);
        return;
    }
    const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Renames without ever replacing an existing file. 0, EEXIST or another errno.
int RenameNoReplace(const Folder& from, const std::string& fromLeaf, const Folder& to, const std::string& toLeaf)
{
    const std::string source = from.At(fromLeaf);
    const std::string target = to.At(toLeaf);
    if (::renameat2(from.fd, source.c_str(), to.fd, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without the flag: a hard link fails on an existing name.
    if (::linkat(from.fd, source.c_str(), to.fd, target.c_str(), 0) != 0)
        return errno;
    ::unlinkat(from.fd, source.c_str(), 0);
    return 0;
}

void LogSaveError(const char* what)
{
    char line[260] = {};
    std::snprintf(line, sizeof line, "Save File Error : %s", what);
    Log_WriteLine(line);
}

}  // namespace

std::string Rec_BinDataDir()
{
    const std::string program = Dll_ProgramDir();
    return program.empty() ? std::string() : program + "BinData/";
}

namespace {

// Length of the well-formed UTF-8 sequence at bytes[i] (end excluded), or 0.
int Utf8SequenceLength(const uint8_t* bytes, int i, int end)
{
    const uint8_t c = bytes[i];
    int len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
        len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07, min = 0x10000;
    else
        return 0;
    if (i + len > end)
        return 0;
    for (int k = 1; k < len; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

std::string Rec_NamePart(const uint8_t* bytes, int size)
{
    int end = 0;
    while (end < size && bytes[end] != 0)
        ++end;
    std::string part;
    for (int i = 0; i < end;) {
        const uint8_t c = bytes[i];
        if (c >= 0x80) {
            const int len = Utf8SequenceLength(bytes, i, end);
            if (len == 0) {
                part.push_back('-');
                ++i;
            } else {
                part.append(reinterpret_cast<const char*>(bytes + i), len);
                i += len;
            }
            continue;
        }
        part.push_back(c == '/' || c == kRecordNameSeparator || c < 0x20 || c == 0x7F ? '-' : static_cast<char>(c));
        ++i;
    }
    if (part == "." || part == "..")
        part.assign(part.size(), '-');
    return part;
}

namespace {

// Tries place(name) in the folder under the recording name of `when` and,
// while that name is taken (EEXIST), under each next minute's. The path
// placed, or empty.
template <typename Place>
std::string PlaceByMinute(const Folder& folder, const std::string& stem, std::tm when, Place place)
{
    for (int attempt = 0; attempt < kMaxPlacementTries; ++attempt) {
        const std::string name = RecordNameAt(stem, when);
        const int rc = place(name);
        if (rc == 0) {
            SyncFolder(folder);
            return folder.path + name;
        }
        if (rc != EEXIST) {
            errno = rc;
            return std::string();
        }
        // The fields are only carried forward by calendar arithmetic, so no
        // daylight-saving shift can skip or repeat a minute.
        ++when.tm_min;
        const time_t t = ::timegm(&when);
        ::gmtime_r(&t, &when);
    }
    errno = EEXIST;
    return std::string();
}

std::string StemOf(const uint8_t* sn, const uint8_t* vendor, const uint8_t* user)
{
    return RecordNameStem(Rec_NamePart(sn, kSnSize), Rec_NamePart(vendor, kVendorSize), Rec_NamePart(user, kUserSize));
}

// Gives the open temporary file fd (tempLeaf of temp) its recording name in
// dir: the file itself is linked there, so whatever may have been put at the
// temporary name meanwhile is never what gets the name; then the temporary
// name goes. Without /proc the temporary name is renamed, once it is known
// to still lead to the file.
std::string PlaceOpenFile(int fd, const Folder& temp, const std::string& tempLeaf, const Folder& dir,
                          const std::string& stem, const std::tm& when)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool byName = false;
    const std::string placed = PlaceByMinute(dir, stem, when, [&](const std::string& name) {
        if (!byName) {
            if (::linkat(AT_FDCWD, self.c_str(), dir.fd, dir.At(name).c_str(), AT_SYMLINK_FOLLOW) == 0)
                return 0;
            if (errno == EEXIST)
                return EEXIST;
            if (errno != ENOENT && errno != EPERM && errno != EXDEV && errno != ENOTSUP)
                return errno;
            byName = true;
        }
        if (!NameIsFile(temp, tempLeaf, fd))
            return EINVAL;
        return RenameNoReplace(temp, tempLeaf, dir, name);
    });
    if (!placed.empty() && !byName)
        RemoveOwnFile(temp, tempLeaf, fd);
    return placed;
}

}  // namespace

std::string Rec_FileName(const uint8_t* sn, const uint8_t* vendor, const uint8_t* user, const std::tm& when)
{
    return RecordNameAt(StemOf(sn, vendor, user), when);
}

std::string Rec_PlaceFile(const std::string& tempPath, const std::string& dir, const uint8_t* sn, const uint8_t* vendor,
                          const uint8_t* user, std::tm when)
{
    const Folder folder{AT_FDCWD, dir};
    return PlaceByMinute(folder, StemOf(sn, vendor, user), when,
                         [&](const std::string& name) { return RenameNoReplace(kByPath, tempPath, folder, name); });
}

namespace {

// Writes the rest of the image into the job's temporary file, makes it
// durable and gives it its recording name. 0, or the errno that stopped it;
// an open that finds no folder tells dirError, why the folder could not be
// made, when there is one; placed: where the recording went. The temporary
// file stays open (read-only) in the job until the recording is placed, for
// the next attempt to go on with.
int SaveImage(const Span* spans, SaveJob& job, const std::string& dir, int dirError, std::string& placed)
{
    size_t offset = 0;
    const int fd = OpenPart(spans, job, dir, Rec_FileName(job.DeviceSN, job.VendorID, job.UserID, job.When), offset);
    if (fd < 0)
        return errno == ENOENT && dirError != 0 ? dirError : ErrnoOr(EIO);
    int error = 0;
    ForEachPiece(spans, offset, [&](size_t at, const uint8_t* bytes, size_t n) {
        error = WriteAt(fd, bytes, n, at);
        return error == 0;
    });
    // Synced after a failed write too: the bytes that did go in are what the
    // next attempt builds on.
    if (::fsync(fd) != 0) {
        // After a failed write-back the page cache still holds the bytes that
        // never reached the disk, and a later sync does not report it again:
        // the file is kept but no longer built on, the next attempt starts a
        // new one.
        if (error == 0)
            error = ErrnoOr(EIO);
        ForgetPart(job);
    }
    if (error == 0) {
        errno = 0;
        const std::string stem = StemOf(job.DeviceSN, job.VendorID, job.UserID);
        placed = PlaceOpenFile(fd, kByPath, job.PartPath, Folder{AT_FDCWD, dir}, stem, job.When);
        if (placed.empty())
            error = ErrnoOr(EIO);
        else
            ForgetPart(job);
    }
    ::close(fd);
    return error;
}

// A line for the library's log; a long path goes on as many lines as it
// needs. While no log is open it waits for the next opening; once logging is
// switched off it is not written.
void WriteToLog(const char* head, const std::string& text)
{
    const size_t room = static_cast<size_t>(kLogMaxMessage) - 2 - std::strlen(head);
    size_t at = 0;
    do {
        const std::string line = head + text.substr(at, room);
        if (Log_WriteLine(line.c_str()) != 0)
            Log_Defer(line.c_str());
        at += room;
    } while (at < text.size());
}

// Said where it lasts: the library's log (while logging is on), standard
// error and, when given, the recordings.log of the rescue place.
void Say(const char* head, const std::string& text, const RescuePlace* place)
{
    WriteToLog(head, text);
    const std::string line = std::string("lodravin: ") + head + text + "\n";
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    static_cast<void>(written);
    if (place && place->fd >= 0)
        RescuePlace_Log(*place, head + text);
}

// The same, the first time only in the life of the process: what stays as
// it is (a file left in the rescue place, a place that cannot be used) is
// not said again at every start of a save or a move.
void SayOnce(const char* head, const std::string& text, const RescuePlace* place)
{
    DeviceSession& s = Session();
    {
        std::lock_guard<std::mutex> lock(s.SaidLock);
        if (!s.Said.insert(head + text).second)
            return;
    }
    Say(head, text, place);
}

// What became of a recording that had to wait, said also in the
// recordings.log of this installation's rescue place (made for it when
// missing), which a port opening never empties.
void TellFate(const char* head, const std::string& text)
{
    RescuePlace place;
    std::string why;
    if (RescuePlace_Open(place, true, why) != RescuePlaceOpen::Opened) {
        SayOnce("Rescue Place Unusable : ", why, nullptr);
        Say(head, text, nullptr);
        return;
    }
    Say(head, text, &place);
}

// The recording that waits unsaved is lost: said wherever it can be.
void GiveUp(DeviceSession& s)
{
    SaveJob& job = s.Job;
    if (!job.bNamed) {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &job.When);
    }
    std::string what = Rec_FileName(job.DeviceSN, job.VendorID, job.UserID, job.When);
    if (const int error = s.nSaveError.load(); error != 0)
        what += std::string(" : ") + std::strerror(error);
    TellFate("Save File Given Up : ", what);
    ForgetPart(job);
    job.bNamed = false;
    s.nSaveError.store(0);
    s.bRecordHeld.store(0);
}

// path: where the recording now lies; empty when nothing was written.
void SaveSucceeded(DeviceSession& s, const std::string& path)
{
    if (!path.empty())
        s.nProgress.store(kProgressFull);
    // A state that the link set meanwhile (the patch lifted, the port hung
    // up) stays: the file is there either way.
    int saving = STATE_SAVING;
    s.nState.compare_exchange_strong(saving, STATE_SAVED);
    Log_WriteLine("Save File Successfully");
    if (s.bRecordHeld.load() && !path.empty())
        TellFate("Waiting File Saved : ", path);
    ForgetPart(s.Job);
    s.Job.bNamed = false;
    s.nSaveError.store(0);
    s.bRecordHeld.store(0);
}

// A failed attempt: the patch has been told that the recording arrived, so
// it stays in memory, and what was written stays on disk, for the next one.
void SaveFailed(DeviceSession& s, int error, const char* why)
{
    LogSaveError(why);
    const SaveJob& job = s.Job;
    const int stored = job.nVersion == 1 ? s.nRecordsV1 : s.nRecordsV2;
    if ((job.nVersion == 1 || job.nVersion == 2) && stored > 0) {
        s.nSaveError.store(error);
        s.bRecordHeld.store(1);
    } else {
        s.bRecordHeld.store(0);
    }
}

void SaveAttempt(DeviceSession& s)
{
    SaveJob& job = s.Job;
    if (!job.bNamed) {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &job.When);
        job.bNamed = true;
    }
    if (job.nVersion != 1 && job.nVersion != 2) {
        SaveSucceeded(s, std::string());  // no data version: nothing to save
        return;
    }
    Span spans[2];
    std::string why;
    if (!ImageOf(s, job, spans, why)) {
        // The stores were emptied under the save: nothing is left to keep.
        LogSaveError(why.c_str());
        if (s.bRecordHeld.load())
            GiveUp(s);
        return;
    }
    const std::string dir = Rec_BinDataDir();
    if (dir.empty()) {
        SaveFailed(s, ENOENT, "the program folder is not known");
        return;
    }
    const int dirError = ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
    std::string placed;
    if (const int error = SaveImage(spans, job, dir, dirError, placed); error != 0) {
        SaveFailed(s, error, std::strerror(error));
        return;
    }
    SaveSucceeded(s, placed);
    try {
        Rec_MoveRescued();  // the folder took a recording: it may take those waiting
    } catch (...) {
        // They wait for the next start.
    }
}

// Writes the whole image into a new file of the folder (mode as for a new
// file) and names it; the path, or empty with errno (nothing of it is then
// left).
std::string WriteWhole(const Span* spans, const Folder& folder, const std::string& stem, const std::tm& when,
                       mode_t mode)
{
    std::string temp;
    const int fd = CreatePart(folder, RecordNameAt(stem, when), temp, mode);
    if (fd < 0)
        return std::string();
    int error = 0;
    ForEachPiece(spans, 0, [&](size_t at, const uint8_t* bytes, size_t n) {
        error = WriteAt(fd, bytes, n, at);
        return error == 0;
    });
    if (error == 0 && ::fsync(fd) != 0)
        error = ErrnoOr(EIO);
    std::string placed;
    if (error == 0) {
        errno = 0;
        placed = PlaceOpenFile(fd, folder, temp, folder, stem, when);
        error = placed.empty() ? ErrnoOr(EIO) : 0;
    }
    if (placed.empty())
        RemoveOwnFile(folder, temp, fd);
    ::close(fd);
    errno = error;
    return placed;
}

// Copies the open file, a recording in length, into a new file of the
// folder under its name; the path, or empty with errno (nothing of it is
// then left).
std::string CopyWhole(int from, const Folder& folder, const std::string& stem, const std::tm& when)
{
    struct stat st {};
    if (::fstat(from, &st) != 0)
        return std::string();
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pread(from, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            errno = n < 0 ? errno : EIO;
            return std::string();
        }
        done += static_cast<size_t>(n);
    }
    const Span spans[2] = {{bytes.data(), bytes.size()}, {nullptr, 0}};
    return WriteWhole(spans, folder, stem, when, 0666);
}

// Moves one rescued recording (name in the place, open as fd) into BinData/:
// renamed when both lie on one file system, else copied and then removed.
// 0 or an errno.
int MoveIn(const Folder& place, const std::string& name, int fd, const Folder& bin, const std::string& stem,
           const std::tm& when, std::string& placed)
{
    bool copy = false;
    placed = PlaceByMinute(bin, stem, when, [&](const std::string& target) {
        if (!copy) {
            const int rc = NameIsFile(place, name, fd) ? RenameNoReplace(place, name, bin, target) : EINVAL;
            if (rc != EXDEV)
                return rc;
            copy = true;
        }
        return -1;  // not a name to try further: the copy below
    });
    int error = placed.empty() ? ErrnoOr(EIO) : 0;
    if (copy) {
        errno = 0;
        placed = CopyWhole(fd, bin, stem, when);
        error = placed.empty() ? ErrnoOr(EIO) : 0;
        if (error == 0)
            RemoveOwnFile(place, name, fd);
    }
    return error;
}

bool EndsWith(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

std::vector<std::string> FolderNames(int dirFd)
{
    std::vector<std::string> names;
    const int fd = ::dup(dirFd);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!listing) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Moves what the place holds into BinData/, once the place is held alone:
// a partial rescue, which nobody writes any more, is removed; a recording of
// this user with one name and a recording's length is moved in; anything
// else is left as it is.
void ClearOut(const RescuePlace& place, const std::string& bin)
{
    const Folder from{place.fd, place.path};
    const Folder to{AT_FDCWD, bin};
    bool madeFolder = false;
    for (const std::string& name : FolderNames(place.fd)) {
        if (RescuePlace_IsOwnFile(name))
            continue;
        if (EndsWith(name, ".part")) {
            if (::unlinkat(place.fd, name.c_str(), 0) == 0)
                Say("Rescue Part Removed : ", place.path + name, &place);
            else
                SayOnce("Rescued File Left : ", name + " : " + std::strerror(errno), &place);
            continue;
        }
        std::string stem;
        std::tm when{};
        if (!SplitTimedRecordName(name, stem, when)) {
            SayOnce("Rescued File Left : ", name + " : not a recording's name", &place);
            continue;
        }
        const int fd = OpenPlainFileAt(place.fd, name.c_str(), O_RDONLY, 0, kPlainOwnFile | kPlainOneLink);
        if (fd < 0) {
            SayOnce("Rescued File Left : ", name + " : " + PlainFileReason(errno), &place);
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || (st.st_size != kRecordingSizeV1 && st.st_size != kRecordingSizeV2)) {
            SayOnce("Rescued File Left : ",
                    name + " : " + std::to_string(st.st_size) + " bytes, not a recording's length", &place);
            ::close(fd);
            continue;
        }
        if (!madeFolder) {
            ::mkdir(bin.c_str(), 0777);
            madeFolder = true;
        }
        std::string placed;
        const int error = MoveIn(from, name, fd, to, stem, when, placed);
        ::close(fd);
        if (error == 0)
            Say("Rescued File Moved : ", placed, &place);
        else
            Say("Rescued File Waits : ", name + " : " + std::strerror(error), &place);
    }
}

}  // namespace

int Rec_SaveThreadProc()
{
    DeviceSession& s = Session();
    // Nothing thrown may end the process or leave the counters behind: the
    // recording is held for the next attempt.
    try {
        SaveAttempt(s);
    } catch (const std::bad_alloc& e) {
        SaveFailed(s, ENOMEM, e.what());
    } catch (const std::exception& e) {
        SaveFailed(s, EIO, e.what());
    } catch (...) {
        SaveFailed(s, EIO, "unknown exception");
    }
    s.bSaving.store(0);
    s.bReceiving.store(0);
    s.nSaveThreads.fetch_sub(1);
    return 0;
}

bool Rec_Rescue()
{
    DeviceSession& s = Session();
    if (!s.bRecordHeld.load())
        return false;
    SaveJob& job = s.Job;
    try {
        Span spans[2];
        std::string why;
        if (!ImageOf(s, job, spans, why)) {
            LogSaveError(why.c_str());
            return false;
        }
        RescuePlace place;
        if (RescuePlace_Open(place, true, why) != RescuePlaceOpen::Opened) {
            SayOnce("Rescue Place Unusable : ", why, nullptr);
            return false;
        }
        // Held shared while the rescue writes: a start clears the place out
        // only while nobody writes into it.
        RescuePlace_Share(place);
        errno = 0;
        const std::string placed = WriteWhole(spans, Folder{place.fd, place.path},
                                              StemOf(job.DeviceSN, job.VendorID, job.UserID), job.When, 0600);
        if (placed.empty()) {
            Say("Save File Error : rescue : ", std::strerror(ErrnoOr(EIO)), &place);
            return false;
        }
        Say("Save File Rescued : ", placed, &place);
        // What the failed attempts wrote into BinData/ is a part of it only.
        if (job.nPartFd >= 0)
            RemoveOwnFile(kByPath, job.PartPath, job.nPartFd);
        ForgetPart(job);
        job.bNamed = false;
        s.nSaveError.store(0);
        s.bRecordHeld.store(0);
        return true;
    } catch (const std::exception& e) {
        Say("Save File Error : rescue : ", e.what(), nullptr);
    } catch (...) {
        Say("Save File Error : rescue : ", "unknown exception", nullptr);
    }
    return false;
}

void Rec_GiveUp()
{
    DeviceSession& s = Session();
    if (s.bRecordHeld.load())
        GiveUp(s);
}

void Rec_MoveRescued()
{
    DeviceSession& s = Session();
    std::lock_guard<std::mutex> lock(s.RescueLock);
    const std::string bin = Rec_BinDataDir();
    if (bin.empty())
        return;
    RescuePlace place;
    std::string why;
    const RescuePlaceOpen opened = RescuePlace_Open(place, false, why);
    if (opened == RescuePlaceOpen::Unusable)
        SayOnce("Rescue Place Unusable : ", why, nullptr);
    // Another program of this installation writing into the place, or
    // clearing it out: what it holds waits for the next start.
    if (opened == RescuePlaceOpen::Opened && RescuePlace_TryTakeAlone(place))
        ClearOut(place, bin);
}

void Rec_ForgetPart() { ForgetPart(Session().Job); }
