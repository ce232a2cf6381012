// The shared library's dynamic symbol table holds the 18 PatchDll_ functions
// and nothing else.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// The exact set the dynamic table must equal; as a set, nm's order and any repeated line do not
// matter.
const std::set<std::string> kExports = {
    "PatchDll_CloseComPort",     "PatchDll_CloseLog",    "PatchDll_GePatchFirmware", "PatchDll_GetChargerFirmware",
    "PatchDll_GetChargerStatus", "PatchDll_GetDeviceSN", "PatchDll_GetDllVersion",   "PatchDll_GetPatchStatus",
    "PatchDll_GetPower",         "PatchDll_GetProgress", "PatchDll_GetState",        "PatchDll_GetUserID",
    "PatchDll_GetVendorID",      "PatchDll_Init",        "PatchDll_OpenComPort",     "PatchDll_Release",
    "PatchDll_StartReceive",     "PatchDll_StopReceive",
};

TEST(Exports, ExactlyThe18Functions)
{
    // With --defined-only, nm -D lists only symbols the library defines itself, so imported libc
    // symbols are not counted.
    const std::string command = "nm -D --defined-only '" LODRAVIN_SO_PATH "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], kind[8], name[400];
        // Each listed line must have three fields (address, type letter, name); the widths keep
        // sscanf inside the buffers.
        ASSERT_EQ(std::sscanf(line, "%63s %7s %399s", address, kind, name), 3) << line;
        // "T" is a global symbol in the text section, so an exported data object or weak symbol
        // fails here.
        EXPECT_STREQ(kind, "T") << name;
        names.insert(name);
    }
    // A nonzero exit status from nm, such as for a missing file, fails the test even if nm printed
    // nothing.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(names, kExports);
}

TEST(Exports, LoadedLibraryAnswersBeforeInit)
{
    void* lib = ::dlopen(LODRAVIN_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    using Version = int (*)(char*);
    using State = int (*)();
    auto version = reinterpret_cast<Version>(::dlsym(lib, "PatchDll_GetDllVersion"));
    auto state = reinterpret_cast<State>(::dlsym(lib, "PatchDll_GetState"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(state, nullptr);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // Seven is the six version characters plus the terminator.
    EXPECT_EQ(version(buf), 7);
    // Eight bytes are compared, so the terminator must be written and the byte after it must keep
    // its '#' fill.
    EXPECT_EQ(std::string(buf, 8), std::string("V02.02\0#", 8));
    EXPECT_EQ(state(), 0);
    // The internal function must be hidden under both its plain name and its C++ mangled name.
    EXPECT_EQ(::dlsym(lib, "Proto_OnSerialData"), nullptr);
    EXPECT_EQ(::dlsym(lib, "_Z18Proto_OnSerialDataPKcj"), nullptr);
}

}  // namespace
