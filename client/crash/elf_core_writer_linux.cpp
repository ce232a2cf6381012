/*
 * Builds an x86_64 ELF core of a crashed process from a forked child that takes none of its locks.
 * WriteElfCore stores the folder and the free-room limit in statics, forks, lets the child trace
 * the parent and waits for its exit status. The child stops the other threads with ptrace.
 * WriteCore then reads the region list from smaps and the auxiliary vector, lays out the header,
 * the program headers and the notes, and copies each readable region from /proc/<pid>/mem to
 * page-aligned offsets after the notes. All working data lives in fixed static arrays shared by
 * these steps, so the steps must run in this order inside one child.
 */
#include "client/crash/elf_core_writer.h"

#include <asm/prctl.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// Everything below runs in a forked child of a crashed process, where another
// thread may have held the allocator's lock: no allocation, no stdio, only
// system calls and the static storage of this file.
namespace {

// Fixed caps: regions beyond 16384 are not dumped, and threads beyond 1024 are neither stopped nor
// recorded.
constexpr size_t kMaxRegions = 16384;
constexpr size_t kMaxThreads = 1024;
// Alignment unit for the data and the unit of the NT_FILE offsets; it is fixed here, not read from
// the system.
constexpr size_t kPage = 4096;

struct Region {
    uint64_t start, end, offset;
    uint64_t residentKb;  // Rss + Swap: the most of an anonymous region that can be other than zero
    // The name's place in s_names. nameLen 0 means the region has no name or its name did not fit.
    uint32_t nameAt, nameLen;
    // special marks [vsyscall] and [vvar], whose bytes are never copied.
    bool r, w, x, dontDump, special;
};

struct ThreadRegs {
    pid_t tid;
    user_regs_struct regs;
    user_fpregs_struct fpregs;
    bool fpValid;
};

Region s_regions[kMaxRegions];
size_t s_regionCount;
// All region names, each ending in NUL, packed end to end.
char s_names[1 << 20];
size_t s_namesUsed;
ThreadRegs s_threads[kMaxThreads];
size_t s_threadCount;
char s_auxv[4096];
size_t s_auxvSize;
// Scratch shared by LineReader, the thread listing and CopyMemory, which run one after another and
// never interleave.
char s_io[1 << 16];
// The current line. Longer lines keep their first 8191 characters, and the rest is skipped up to
// the newline.
char s_line[8192];
char s_folder[4096];  // the dump's folder, for its file system's free room
uint64_t s_keepFree;  // bytes the dump must leave free there
bool s_outOfRoom;

// Rounds up to a multiple of a: Align(13, 4) is 16, and Align(16, 4) stays 16.
size_t Align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Builds /proc/<pid>/<leaf> without printf. Digits are collected in reverse (pid 1234 gives 4, 3,
// 2, 1) and then copied back in order. The do-while makes pid 0 give "0".
void FormatProc(char* out, pid_t pid, const char* leaf)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    char* p = out;
    for (const char* s = "/proc/"; *s;)
        *p++ = *s++;
    while (n > 0)
        *p++ = digits[--n];
    *p++ = '/';
    while (*leaf)
        *p++ = *leaf++;
    *p = '\0';
}

// Retries on EINTR and on short writes; a write that returns zero or fails ends with false.
bool WriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Line reader over a file descriptor with static buffers.
struct LineReader {
    int fd;
    size_t have = 0, pos = 0;
    // Returns one line without its newline. At end of file, a last line without a newline is still
    // returned, and false comes only when nothing was read.
    bool Next(size_t& len)
    {
        len = 0;
        for (;;) {
            if (pos == have) {
                const ssize_t n = ::read(fd, s_io, sizeof s_io);
                if (n <= 0)
                    return len > 0;
                have = static_cast<size_t>(n);
                pos = 0;
            }
            const char c = s_io[pos++];
            if (c == '\n')
                return true;
            if (len + 1 < sizeof s_line)
                s_line[len++] = c;
        }
    }
};

// Skips leading spaces and stops at the first non-digit, so " 1024 kB" gives 1024.
uint64_t ParseDecimal(const char* p, const char* end)
{
    while (p < end && *p == ' ')
        ++p;
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    return v;
}

// Accepts lower-case digits only and leaves p on the first character it did not use, so "7f00-"
// gives 0x7f00 with p on the '-' that the caller checks.
uint64_t ParseHex(const char*& p, const char* end)
{
    uint64_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            break;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads the map from smaps, which also tells which regions are marked
// "do not dump" (dd), as the kernel's own core writer honours them.
bool ReadRegions(pid_t pid)
{
    char path[64];
    FormatProc(path, pid, "smaps");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    LineReader reader{fd};
    s_regionCount = 0;
    s_namesUsed = 0;
    Region* current = nullptr;
    for (size_t len; reader.Next(len);) {
        const char* p = s_line;
        const char* end = s_line + len;
        // Attribute lines such as Rss: or Anonymous: start with a capital letter, which IsHexDigit
        // rejects, so only the lines that start a region land here.
        if (len > 0 && IsHexDigit(p[0])) {
            // start-end perms offset dev inode [name]
            const uint64_t start = ParseHex(p, end);
            if (p == end || *p != '-')
                continue;
            ++p;
            const uint64_t stop = ParseHex(p, end);
            // After the end address, the code needs a space, four permission letters and another
            // space, because p[0] to p[2] are read and p then skips five.
            if (end - p < 6)
                continue;
            ++p;
            // Past the cap, current is cleared so that the skipped region's Rss and Swap lines are
            // not added to the region before it.
            if (s_regionCount == kMaxRegions) {
                current = nullptr;
                continue;
            }
            Region& r = s_regions[s_regionCount++];
            r = Region{};
            r.start = start;
            r.end = stop;
            r.r = p[0] == 'r';
            r.w = p[1] == 'w';
            r.x = p[2] == 'x';
            p += 5;
            r.offset = ParseHex(p, end);
            for (int field = 0; field < 2 && p < end; ++field) {  // dev, inode
                while (p < end && *p == ' ')
                    ++p;
                while (p < end && *p != ' ')
                    ++p;
            }
            while (p < end && *p == ' ')
                ++p;
            const size_t nameLen = static_cast<size_t>(end - p);
            // A name that would overflow s_names is dropped and nameLen stays 0. The region then
            // counts as unnamed for IsFileBacked and is left out of the file note.
            if (nameLen > 0 && s_namesUsed + nameLen + 1 <= sizeof s_names) {
                std::memcpy(s_names + s_namesUsed, p, nameLen);
                s_names[s_namesUsed + nameLen] = '\0';
                r.nameAt = static_cast<uint32_t>(s_namesUsed);
                r.nameLen = static_cast<uint32_t>(nameLen);
                s_namesUsed += nameLen + 1;
            }
            // The vsyscall page cannot be read and the vvar page is kernel data.
            r.special = (nameLen == 10 && std::memcmp(p, "[vsyscall]", 10) == 0) ||
                        (nameLen == 6 && std::memcmp(p, "[vvar]", 6) == 0);
            current = &r;
        } else if (current && len > 4 && (std::memcmp(p, "Rss:", 4) == 0)) {
            // Rss and Swap are both in kB and add up, e.g. Rss 8 and Swap 4 give residentKb 12,
            // which MostRoomTaken reads as 12288 bytes.
            current->residentKb += ParseDecimal(p + 4, end);
        } else if (current && len > 5 && (std::memcmp(p, "Swap:", 5) == 0)) {
            current->residentKb += ParseDecimal(p + 5, end);
        } else if (current && len > 8 && std::memcmp(p, "VmFlags:", 8) == 0) {
            // Only a whole word "dd" with a space before it counts, so a longer flag that contains
            // dd does not.
            for (p += 8; p + 1 < end; ++p)
                if (p[0] == 'd' && p[1] == 'd' && p[-1] == ' ' && (p + 2 == end || p[2] == ' '))
                    current->dontDump = true;
        }
    }
    ::close(fd);
    // An empty map counts as failure, and WriteCore then writes nothing.
    return s_regionCount > 0;
}

// Only these regions get bytes in the file; the others get a program header whose file size is 0.
bool HasContent(const Region& r) { return r.r && !r.dontDump && !r.special; }

// A name starting with '/' marks a file mapping; bracketed names such as [heap] or [stack] do not.
bool IsFileBacked(const Region& r) { return r.nameLen > 0 && s_names[r.nameAt] == '/'; }

// The most room the memory of a region can take in the dump: zero pages
// become holes, and a page never touched or swapped out reads as zero,
// except in a file's mapping, which reads the file.
uint64_t MostRoomTaken(const Region& r)
{
    // A 1 MiB anonymous region with Rss 256 kB counts 262144 bytes. A file mapping counts its full
    // size, since its untouched pages read the file rather than zeros, and resident above size is
    // capped at size.
    if (!HasContent(r))
        return 0;
    const uint64_t size = r.end - r.start;
    const uint64_t resident = r.residentKb * 1024;
    return IsFileBacked(r) || resident > size ? size : resident;
}

uint64_t FreeRoom(int fd)
{
    struct statfs fs {};
    // With the dump open, this measures the room on the dump's own file system; before the file
    // exists, it measures the folder. A failing call reports 0 free, which refuses the dump.
    const int r = fd >= 0 ? ::fstatfs(fd, &fs) : ::statfs(s_folder, &fs);
    return r == 0 ? static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) : 0;
}

void WriteText(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// Digits fill the buffer from its end, so 305 comes out as "305" with no reversal. 24 places cover
// the 20 digits of the largest uint64_t.
void WriteNumber(uint64_t v)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    (void)!::write(STDERR_FILENO, digits + sizeof digits - n, n);
}

void ReportNoRoom(uint64_t needed, uint64_t free)
{
    WriteText("crash dump not written: it may take ");
    WriteNumber(needed);
    WriteText(" bytes, and ");
    WriteNumber(s_keepFree);
    WriteText(" must stay free for a recording, but ");
    WriteText(s_folder);
    WriteText(" has ");
    WriteNumber(free);
    WriteText(" bytes free\n");
}

void ReadAuxv(pid_t pid)
{
    char path[64];
    FormatProc(path, pid, "auxv");
    s_auxvSize = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Reads until end of file or until the buffer is full, so an auxv longer than 4096 bytes is
    // cut off.
    for (ssize_t n; (n = ::read(fd, s_auxv + s_auxvSize, sizeof s_auxv - s_auxvSize)) > 0;)
        s_auxvSize += static_cast<size_t>(n);
    ::close(fd);
}

// The crashing thread's registers at the fault come from its signal frame, since ptrace would show
// it inside the handler. orig_rax -1 marks no system call in progress, and cs is the low 16 bits
// of the packed CSGSFS slot.
void RegsFromUcontext(const ucontext_t& uc, const CrashContext& crash, user_regs_struct& r)
{
    const greg_t* g = uc.uc_mcontext.gregs;
    r = user_regs_struct{};
    r.r8 = g[REG_R8];
    r.r9 = g[REG_R9];
    r.r10 = g[REG_R10];
    r.r11 = g[REG_R11];
    r.r12 = g[REG_R12];
    r.r13 = g[REG_R13];
    r.r14 = g[REG_R14];
    r.r15 = g[REG_R15];
    r.rdi = g[REG_RDI];
    r.rsi = g[REG_RSI];
    r.rbp = g[REG_RBP];
    r.rbx = g[REG_RBX];
    r.rdx = g[REG_RDX];
    r.rax = g[REG_RAX];
    r.rcx = g[REG_RCX];
    r.rsp = g[REG_RSP];
    r.rip = g[REG_RIP];
    r.eflags = g[REG_EFL];
    r.orig_rax = static_cast<unsigned long long>(-1);
    r.cs = static_cast<unsigned long long>(g[REG_CSGSFS]) & 0xffff;
    r.ss = 0x2b;  // the user data segment of x86_64 Linux
    r.fs_base = crash.fsBase;
    r.gs_base = crash.gsBase;
}

// Stops every other thread of the crashed process and takes its registers.
// The stops last until this writer exits, so memory is read as one picture.
void CollectThreads(pid_t pid, const CrashContext& crash)
{
    // Slot 0 is always the crashing thread, taken from the ucontext; its FP registers are kept
    // only when the frame carries them.
    s_threadCount = 0;
    ThreadRegs& first = s_threads[s_threadCount++];
    first.tid = crash.tid;
    const auto* uc = static_cast<const ucontext_t*>(crash.ucontext);
    RegsFromUcontext(*uc, crash, first.regs);
    first.fpValid = uc->uc_mcontext.fpregs != nullptr;
    if (first.fpValid)
        std::memcpy(&first.fpregs, uc->uc_mcontext.fpregs, sizeof first.fpregs);

    char path[64];
    FormatProc(path, pid, "task");
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    ForEachDirEntry(dir, s_io, sizeof s_io, [&](const char* name) {
        pid_t tid = 0;
        const char* s = name;
        // Skips "." and ".." and any entry that is not a thread id.
        if (*s < '0' || *s > '9')
            return;
        for (; *s >= '0' && *s <= '9'; ++s)
            tid = tid * 10 + (*s - '0');
        if (tid == crash.tid || s_threadCount == kMaxThreads)
            return;
        // SEIZE followed by INTERRUPT stops the thread without sending it a signal. A thread that
        // fails at any step is not counted, and the next thread reuses its slot.
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
            return;
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || ::waitpid(tid, &status, __WALL) != tid)
            return;
        ThreadRegs& t = s_threads[s_threadCount];
        t.tid = tid;
        if (::ptrace(PTRACE_GETREGS, tid, nullptr, &t.regs) != 0)
            return;
        t.fpValid = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &t.fpregs) == 0;
        ++s_threadCount;
    });
    ::close(dir);
}

// Each note is a 12-byte header, the name padded to 8 ("CORE" and NUL are 5 bytes), and the
// descriptor padded to 4, so NoteSize(13) is 12 + 8 + 16 = 36.
size_t NoteSize(size_t descSize) { return sizeof(Elf64_Nhdr) + 8 + Align(descSize, 4); }

bool WriteNote(int fd, uint32_t type, const void* desc, size_t descSize)
{
    Elf64_Nhdr h{};
    h.n_namesz = 5;
    h.n_descsz = static_cast<Elf64_Word>(descSize);
    h.n_type = type;
    static const char kName[8] = "CORE";
    static const char kZeros[4] = {};
    return WriteAll(fd, &h, sizeof h) && WriteAll(fd, kName, 8) && WriteAll(fd, desc, descSize) &&
           WriteAll(fd, kZeros, Align(descSize, 4) - descSize);
}

// The NT_FILE descriptor holds a count and the page size, then start, end and page offset for each
// file mapping, then their names with NUL. Two mappings of /lib/x give 16 + 48 + 14 = 78.
size_t FileNoteSize()
{
    size_t size = 2 * sizeof(uint64_t);
    for (size_t i = 0; i < s_regionCount; ++i)
        if (IsFileBacked(s_regions[i]))
            size += 3 * sizeof(uint64_t) + s_regions[i].nameLen + 1;
    return size;
}

// This must write exactly FileNoteSize bytes, because that size was already counted into the notes
// segment. All triplets come first, then all names, in the same region order.
bool WriteFileNote(int fd)
{
    const size_t size = FileNoteSize();
    Elf64_Nhdr h{};
    h.n_namesz = 5;
    h.n_descsz = static_cast<Elf64_Word>(size);
    h.n_type = NT_FILE;
    static const char kName[8] = "CORE";
    uint64_t count = 0;
    for (size_t i = 0; i < s_regionCount; ++i)
        count += IsFileBacked(s_regions[i]);
    const uint64_t head[2] = {count, kPage};
    if (!WriteAll(fd, &h, sizeof h) || !WriteAll(fd, kName, 8) || !WriteAll(fd, head, sizeof head))
        return false;
    for (size_t i = 0; i < s_regionCount; ++i) {
        const Region& r = s_regions[i];
        const uint64_t entry[3] = {r.start, r.end, r.offset / kPage};
        if (IsFileBacked(r) && !WriteAll(fd, entry, sizeof entry))
            return false;
    }
    for (size_t i = 0; i < s_regionCount; ++i) {
        const Region& r = s_regions[i];
        if (IsFileBacked(r) && !WriteAll(fd, s_names + r.nameAt, r.nameLen + 1))
            return false;
    }
    static const char kZeros[4] = {};
    return WriteAll(fd, kZeros, Align(size, 4) - size);
}

void FillStatus(elf_prstatus& st, const ThreadRegs& t, bool crashing, const CrashContext& crash)
{
    // Every thread carries the process's fatal signal, as in the kernel's
    // cores: readers take it from whichever status they read last.
    st = elf_prstatus{};
    st.pr_info.si_signo = crash.signo;
    st.pr_cursig = static_cast<short>(crash.signo);
    // Only the crashing thread's status carries the si_code.
    if (crashing)
        st.pr_info.si_code = crash.info ? crash.info->si_code : 0;
    st.pr_pid = t.tid;
    // These are the writer's own, inherited through fork, so they equal the crashed process's
    // values.
    st.pr_pgrp = ::getpgid(0);
    st.pr_sid = ::getsid(0);
    std::memcpy(&st.pr_reg, &t.regs, sizeof st.pr_reg);
    st.pr_fpvalid = t.fpValid;
}

// Copies [start, start+size) of the crashed process to the file at the
// current offset. Pages that cannot be read stay zero (holes).
bool CopyMemory(int memFd, int out, uint64_t start, uint64_t size, off_t fileAt)
{
    // Reads in chunks the size of s_io. A failed read skips only one page and retries from the
    // next, so one unreadable page does not lose the rest of the chunk. Chunks that are all zero
    // are not written and stay holes.
    for (uint64_t done = 0; done < size;) {
        const size_t chunk = size - done < sizeof s_io ? static_cast<size_t>(size - done) : sizeof s_io;
        ssize_t n = ::pread(memFd, s_io, chunk, static_cast<off_t>(start + done));
        if (n <= 0) {
            n = static_cast<ssize_t>(chunk < kPage ? chunk : kPage);  // skip one page
        } else {
            bool zero = true;
            for (ssize_t i = 0; i < n && zero; ++i)
                zero = s_io[i] == 0;
            // Room is checked before each non-zero write. A dump that would eat into keepFree
            // stops here and is flagged for removal.
            if (!zero && s_keepFree > 0 && FreeRoom(out) < static_cast<uint64_t>(n) + s_keepFree) {
                s_outOfRoom = true;
                return false;
            }
            // pwrite at explicit offsets is what lets skipped and zero chunks remain holes.
            if (!zero && ::pwrite(out, s_io, static_cast<size_t>(n), fileAt + static_cast<off_t>(done)) != n)
                return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteCore(const char* path, const CrashContext& crash, pid_t pid)
{
    char memPath[64];
    FormatProc(memPath, pid, "mem");
    const int memFd = ::open(memPath, O_RDONLY | O_CLOEXEC);
    if (memFd < 0 || !ReadRegions(pid))
        return false;
    ReadAuxv(pid);

    // Every region except [vsyscall] gets a PT_LOAD, plus one PT_NOTE. This count must match the
    // header loop below.
    size_t loads = 0;
    for (size_t i = 0; i < s_regionCount; ++i)
        loads += s_regions[i].nameLen == 0 || std::strcmp(s_names + s_regions[i].nameAt, "[vsyscall]") != 0;
    const size_t phnum = loads + 1;

    // These must be the sizes of exactly the notes written below: prpsinfo, one siginfo, auxv when
    // read, and the file note, plus for each thread a prstatus and an FP set when valid. A
    // mismatch would shift every data offset.
    size_t notesSize = NoteSize(sizeof(elf_prpsinfo)) + NoteSize(sizeof(siginfo_t)) +
                       (s_auxvSize ? NoteSize(s_auxvSize) : 0) + NoteSize(FileNoteSize());
    for (size_t i = 0; i < s_threadCount; ++i)
        notesSize += NoteSize(sizeof(elf_prstatus)) + (s_threads[i].fpValid ? NoteSize(sizeof(user_fpregs_struct)) : 0);

    // A dump of the same name (a process started in the same second) is
    // replaced; whatever else stands at the name is removed, never followed.
    ::unlink(path);
    if (s_keepFree > 0) {
        // The estimate is the headers and notes rounded up to a page plus the most each region may
        // take. It is checked before the file exists and again per write in CopyMemory.
        uint64_t needed = Align(sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr) + notesSize, kPage);
        for (size_t i = 0; i < s_regionCount; ++i)
            needed += MostRoomTaken(s_regions[i]);
        const uint64_t free = FreeRoom(-1);
        if (free < needed + s_keepFree) {
            ReportNoRoom(needed, free);
            ::close(memFd);
            return false;
        }
    }
    // O_EXCL makes the open fail, rather than reuse or follow, anything created at the name since
    // the unlink.
    const int out = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(memFd);
        return false;
    }

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = static_cast<Elf64_Half>(phnum);
    bool ok = WriteAll(out, &eh, sizeof eh);

    // Notes start right after the program headers, and the data starts at the next page boundary
    // after them, e.g. notes ending at 5000 put firstData at 8192.
    const size_t notesAt = sizeof eh + phnum * sizeof(Elf64_Phdr);
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = notesAt;
    note.p_filesz = notesSize;
    ok = ok && WriteAll(out, &note, sizeof note);

    size_t dataAt = Align(notesAt + notesSize, kPage);
    const size_t firstData = dataAt;
    for (size_t i = 0; i < s_regionCount && ok; ++i) {
        const Region& r = s_regions[i];
        if (r.nameLen && std::strcmp(s_names + r.nameAt, "[vsyscall]") == 0)
            continue;
        Elf64_Phdr ph{};
        ph.p_type = PT_LOAD;
        ph.p_offset = dataAt;
        ph.p_vaddr = r.start;
        ph.p_memsz = r.end - r.start;
        // Regions without content keep their address and size but take no file bytes. dataAt
        // therefore advances only for copied regions, as it does in the copy loop.
        ph.p_filesz = HasContent(r) ? ph.p_memsz : 0;
        ph.p_flags = (r.r ? PF_R : 0) | (r.w ? PF_W : 0) | (r.x ? PF_X : 0);
        ph.p_align = kPage;
        dataAt += ph.p_filesz;
        ok = WriteAll(out, &ph, sizeof ph);
    }

    // Notes: the crashing thread first, as gdb takes the first as current.
    elf_prpsinfo ps{};
    ps.pr_pid = pid;
    ps.pr_sname = 'R';
    {
        char commPath[64];
        FormatProc(commPath, pid, "comm");
        const int fd = ::open(commPath, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // pr_fname has room for 15 characters and a NUL. A trailing newline from comm is cut,
            // and the same name stands in for the argument string.
            const ssize_t n = ::read(fd, ps.pr_fname, sizeof ps.pr_fname - 1);
            if (n > 0 && ps.pr_fname[n - 1] == '\n')
                ps.pr_fname[n - 1] = '\0';
            std::memcpy(ps.pr_psargs, ps.pr_fname, sizeof ps.pr_fname);
            ::close(fd);
        }
    }
    ok = ok && WriteNote(out, NT_PRPSINFO, &ps, sizeof ps);
    for (size_t i = 0; i < s_threadCount && ok; ++i) {
        elf_prstatus st;
        FillStatus(st, s_threads[i], i == 0, crash);
        ok = WriteNote(out, NT_PRSTATUS, &st, sizeof st);
        if (ok && s_threads[i].fpValid)
            ok = WriteNote(out, NT_FPREGSET, &s_threads[i].fpregs, sizeof s_threads[i].fpregs);
        // The siginfo note is written once, after the first thread's status and FP notes.
        if (ok && i == 0) {
            siginfo_t si{};
            if (crash.info)
                std::memcpy(&si, crash.info, sizeof si);
            ok = WriteNote(out, NT_SIGINFO, &si, sizeof si);
        }
    }
    if (ok && s_auxvSize)
        ok = WriteNote(out, NT_AUXV, s_auxv, s_auxvSize);
    ok = ok && WriteFileNote(out);

    // The copy walks the regions in the same order as the headers, so each region lands at the
    // offset its PT_LOAD named.
    dataAt = firstData;
    for (size_t i = 0; i < s_regionCount && ok; ++i) {
        const Region& r = s_regions[i];
        if (!HasContent(r))
            continue;
        ok = CopyMemory(memFd, out, r.start, r.end - r.start, static_cast<off_t>(dataAt));
        dataAt += r.end - r.start;
    }
    // A trailing hole needs the file's length set explicitly.
    ok = ok && ::ftruncate(out, static_cast<off_t>(dataAt)) == 0;
    // close is checked as well, as a write error may surface only there; it runs even when earlier
    // steps failed.
    ok = ::close(out) == 0 && ok;
    ::close(memFd);
    if (s_outOfRoom) {
        // The room went to something else while the dump was written.
        ::unlink(path);
        // dataAt is the full planned size by now, which is what the message reports.
        ReportNoRoom(dataAt, FreeRoom(-1));
    }
    return ok;
}

}  // namespace

bool WriteElfCore(const char* path, const CrashContext& crash, uint64_t keepFree)
{
    // The statics are reset on every call because the writer reads them after fork.
    s_keepFree = keepFree;
    s_outOfRoom = false;
    const char* slash = std::strrchr(path, '/');
    const size_t folderLen = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    // A path without a slash, or with a folder too long for s_folder, measures free room in ".".
    if (folderLen == 0 || folderLen >= sizeof s_folder) {
        s_folder[0] = '.';
        s_folder[1] = '\0';
    } else {
        std::memcpy(s_folder, path, folderLen);
        s_folder[folderLen] = '\0';
    }
    // The pipe holds the child until the parent has allowed it to trace; the child blocks reading
    // a single byte.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return false;
    const pid_t parent = ::getpid();
    // _Fork runs no atfork handlers, so no code that takes locks runs around the fork in the
    // crashed process.
    const pid_t child = ::_Fork();
    if (child < 0) {
        ::close(go[0]);
        ::close(go[1]);
        return false;
    }
    if (child == 0) {
        // A fault in the writer ends the writer, and a writer that hangs is
        // ended too, so the crashed process always goes on to its end.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM})
            ::sigaction(s, &dfl, nullptr);
        ::alarm(120);
        ::close(go[1]);
        char c;
        // Waits for the parent's byte, or for end of file if the parent closed without writing.
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {}
        CollectThreads(parent, crash);
        ::_exit(WriteCore(path, crash, parent) ? 0 : 1);
    }
    // Let the writer trace this process where Yama restricts ptrace to
    // ancestors; the call fails harmlessly where Yama is absent.
    ::prctl(PR_SET_PTRACER, child, 0, 0, 0);
    ::close(go[0]);
    ::write(go[1], "g", 1);
    ::close(go[1]);
    int status = 0;
    // Only exit status 0 counts as success, which means WriteCore returned true. A writer ended by
    // a signal or by the alarm counts as failure.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
