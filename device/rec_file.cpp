#include "device/rec_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/program_path.h"
#include "device/dll_log.h"
#include "device/proto.h"

namespace {

constexpr int kMaxPlacementTries = 100000;  // about ten weeks of minutes
constexpr size_t kWriteBuffer = 1 << 20;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

void WriteBlock(FILE* file, const uint8_t* data, size_t size) { std::fwrite(data, 1, size, file); }

void WriteRecords(FILE* file, const std::vector<uint8_t>& store, int stored, int count)
{
    for (int i = 0; i < count; ++i) {
        if (i >= stored)
            throw std::out_of_range("record store holds " + std::to_string(stored) + " records");
        WriteBlock(file, store.data() + static_cast<size_t>(i) * kRecordSize, kRecordSize);
    }
}

// The file layouts of the two data versions. False for any other version.
bool WriteRecording(FILE* file, DeviceSession& s, int version)
{
    if (version == 1) {
        WriteBlock(file, s.InfoV1Device, sizeof s.InfoV1Device);
        WriteBlock(file, s.InfoV1User, sizeof s.InfoV1User);
        WriteRecords(file, s.RecordStoreV1, s.nRecordsV1, kRecordsV1);
        return true;
    }
    if (version == 2) {
        WriteBlock(file, s.InfoV2Ext2, sizeof s.InfoV2Ext2);
        WriteBlock(file, s.InfoV2Ext1, sizeof s.InfoV2Ext1);
        WriteBlock(file, s.InfoV2Device, sizeof s.InfoV2Device);
        WriteBlock(file, s.InfoV2User, sizeof s.InfoV2User);
        WriteRecords(file, s.RecordStoreV2, s.nRecordsV2, kRecordsV2);
        return true;
    }
    return false;
}

// Makes the written bytes durable before the file gets its recording name.
bool FinishFile(FilePtr& file)
{
    const bool ok = std::fflush(file.get()) == 0 && !std::ferror(file.get()) && ::fsync(::fileno(file.get())) == 0;
    const bool closed = std::fclose(file.release()) == 0;
    return ok && closed;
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

int Rec_SaveThreadProc(int version)
{
    DeviceSession& s = Session();
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    localtime_r(&now, &when);
    const std::string dir = Rec_BinDataDir();
    ::mkdir(dir.c_str(), 0777);

    uint8_t sn[kSnSize], vendor[kVendorSize], user[kUserSize];
    {
        std::lock_guard<std::mutex> lock(s.IdentityLock);
        std::memcpy(sn, s.DeviceSN, sizeof sn);
        std::memcpy(vendor, s.VendorID, sizeof vendor);
        std::memcpy(user, s.UserID, sizeof user);
    }
    // Written under a name the client does not list, and renamed when whole,
    // so a crash never leaves a truncated file under a recording's name.
    const std::string tempPath = dir + Rec_FileName(sn, vendor, user, when) + ".part";
    FilePtr file(std::fopen(tempPath.c_str(), "wb"));
    bool keepTemp = false;
    if (file) {
        std::setvbuf(file.get(), nullptr, _IOFBF, kWriteBuffer);
        try {
            const bool wrote = WriteRecording(file.get(), s, version);
            if (!FinishFile(file)) {
                LogSaveError(std::strerror(errno));
            } else if (!wrote) {
                // No data version: nothing to save.
                s.nState.store(STATE_SAVED);
                Log_WriteLine("Save File Successfully");
            } else if (Rec_PlaceFile(tempPath, dir, sn, vendor, user, when).empty()) {
                // Whole and on disk, and the patch has been told it arrived:
                // the temporary file may be the only copy left.
                keepTemp = true;
                LogSaveError(std::strerror(errno));
            } else {
                s.nProgress.store(kProgressFull);
                s.nState.store(STATE_SAVED);
                Log_WriteLine("Save File Successfully");
            }
        } catch (const std::exception& e) {
            LogSaveError(e.what());
        }
        file.reset();
        if (!keepTemp)
            ::unlink(tempPath.c_str());  // gone already when placed
    }
    s.bSaving.store(0);
    s.bReceiving.store(0);
    s.nSaveThreads.fetch_sub(1);
    return 0;
}
