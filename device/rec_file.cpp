#include "device/rec_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/program_path.h"
#include "device/dll_log.h"
#include "device/proto.h"

namespace {

constexpr int kMaxPlacementTries = 100000;  // about ten weeks of minutes
constexpr int kMaxPartNames = 1000;
constexpr size_t kWriteChunk = 1 << 20;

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

// The temporary file of the job's next attempt, and where writing goes on:
// the file of an earlier attempt after the bytes it holds, while it is still
// a plain file holding this recording's bytes; otherwise a new file under a
// name no file has yet (a temporary file left by a killed program keeps its
// bytes, and whatever was put in the old one's place is left alone: a
// symbolic link is never followed, a pipe or device never written).
// -1 with errno.
int OpenPart(const Span* spans, SaveJob& job, const std::string& base, size_t& offset)
{
    if (!job.PartPath.empty()) {
        const int fd = ::open(job.PartPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                HoldsPrefix(fd, spans, static_cast<size_t>(st.st_size))) {
                offset = static_cast<size_t>(st.st_size);
                return fd;
            }
            ::close(fd);
        }
        // Whatever kept it from being reused, a new file meets the same
        // folder and tells its own error.
    }
    for (int n = 1; n <= kMaxPartNames; ++n) {
        const std::string path = n == 1 ? base + ".part" : base + "." + std::to_string(n) + ".part";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            job.PartPath = path;
            offset = 0;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

void SyncFolder(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Renames without ever replacing an existing file. 0, EEXIST or another errno.
int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without the flag: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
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
    const std::string exe = ProgramFilePath();
    const auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "BinData/";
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
        part.push_back(c == '/' || c == '_' || c < 0x20 || c == 0x7F ? '-' : static_cast<char>(c));
        ++i;
    }
    if (part == "." || part == "..")
        part.assign(part.size(), '-');
    return part;
}

std::string Rec_FileName(const uint8_t* sn, const uint8_t* vendor, const uint8_t* user, const std::tm& when)
{
    char stamp[64] = {};
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d.bin", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                  when.tm_hour, when.tm_min);
    return Rec_NamePart(sn, kSnSize) + "_" + Rec_NamePart(vendor, kVendorSize) + "_" + Rec_NamePart(user, kUserSize) +
           "_" + stamp;
}

std::string Rec_PlaceFile(const std::string& tempPath, const std::string& dir, const uint8_t* sn, const uint8_t* vendor,
                          const uint8_t* user, std::tm when)
{
    for (int attempt = 0; attempt < kMaxPlacementTries; ++attempt) {
        const std::string path = dir + Rec_FileName(sn, vendor, user, when);
        const int rc = RenameNoReplace(tempPath, path);
        if (rc == 0) {
            SyncFolder(dir);
            return path;
        }
        if (rc != EEXIST)
            return std::string();
        // The fields are only carried forward by calendar arithmetic, so no
        // daylight-saving shift can skip or repeat a minute.
        ++when.tm_min;
        const time_t t = ::timegm(&when);
        ::gmtime_r(&t, &when);
    }
    return std::string();
}

namespace {

// Writes the rest of the image into the job's temporary file, makes it
// durable and gives it its recording name. 0, or the errno that stopped it;
// an open that finds no folder tells dirError, why the folder could not be
// made, when there is one.
int SaveImage(const Span* spans, SaveJob& job, const std::string& dir, int dirError)
{
    size_t offset = 0;
    const int fd = OpenPart(spans, job, dir + Rec_FileName(job.DeviceSN, job.VendorID, job.UserID, job.When), offset);
    if (fd < 0)
        return errno == ENOENT && dirError != 0 ? dirError : ErrnoOr(EIO);
    int error = 0;
    ForEachPiece(spans, offset, [&](size_t at, const uint8_t* bytes, size_t n) {
        error = WriteAt(fd, bytes, n, at);
        return error == 0;
    });
    // Synced after a failed write too: the bytes that did go in are what the
    // next attempt builds on.
    bool durable = ::fsync(fd) == 0;
    if (!durable && error == 0)
        error = ErrnoOr(EIO);
    if (::close(fd) != 0) {
        durable = false;
        if (error == 0)
            error = ErrnoOr(EIO);
    }
    if (!durable) {
        // After a failed write-back the page cache still holds the bytes that
        // never reached the disk, and a later sync does not report it again:
        // the file is kept but no longer built on, the next attempt starts a
        // new one.
        job.PartPath.clear();
    }
    if (error != 0)
        return error;
    errno = 0;
    if (Rec_PlaceFile(job.PartPath, dir, job.DeviceSN, job.VendorID, job.UserID, job.When).empty())
        return ErrnoOr(EIO);
    return 0;
}

void SaveSucceeded(DeviceSession& s, bool wrote)
{
    if (wrote)
        s.nProgress.store(kProgressFull);
    // A state that the link set meanwhile (the patch lifted, the port hung
    // up) stays: the file is there either way.
    int saving = STATE_SAVING;
    s.nState.compare_exchange_strong(saving, STATE_SAVED);
    Log_WriteLine("Save File Successfully");
    s.Job.PartPath.clear();
    s.Job.bNamed = false;
    s.nSaveError.store(0);
    s.bRecordHeld.store(0);
}

}  // namespace

int Rec_SaveThreadProc()
{
    DeviceSession& s = Session();
    SaveJob& job = s.Job;
    if (!job.bNamed) {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &job.When);
        job.bNamed = true;
    }
    const std::string dir = Rec_BinDataDir();
    const int dirError = ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;

    Span spans[2];
    std::string why;
    if (job.nVersion != 1 && job.nVersion != 2) {
        SaveSucceeded(s, false);  // no data version: nothing to save
    } else if (!ImageOf(s, job, spans, why)) {
        // The stores were emptied under the save: nothing is left to keep.
        LogSaveError(why.c_str());
        s.bRecordHeld.store(0);
    } else if (const int error = SaveImage(spans, job, dir, dirError); error != 0) {
        // The patch has been told that the recording arrived: it stays in
        // memory, and what was written stays on disk, for the next attempt.
        LogSaveError(std::strerror(error));
        s.nSaveError.store(error);
        s.bRecordHeld.store(1);
    } else {
        SaveSucceeded(s, true);
    }
    s.bSaving.store(0);
    s.bReceiving.store(0);
    s.nSaveThreads.fetch_sub(1);
    return 0;
}
