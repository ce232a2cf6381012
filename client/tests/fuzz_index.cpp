// Any bytes as the recordings index beside the program: loading, a scan, a
// stamp and the save at the end must never fail, and what is saved must load
// again. Unreadable input must survive, set aside, byte for byte.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <pugixml.hpp>

#include "client/core/get_file.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path index = WideToUtf8(GetIndexXmlPath());
    static const fs::path aside = fs::path(index.string() + ".bad");
    static const bool ready = [] {
        fs::create_directories(WideToUtf8(GetBinDataDir()));
        std::ofstream(fs::path(WideToUtf8(GetBinDataDir())) / "SN_V_U_202403050709.bin") << "x";
        return true;
    }();
    (void)ready;

    std::error_code ec;
    fs::remove(aside, ec);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::ofstream(index, std::ios::binary | std::ios::trunc) << input;

    bool loaded = false;
    {
        CGetFile gf;
        loaded = gf.Init();
        gf.GetFile();
        gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"SN_V_U_202403050709.bin");
    }
    pugi::xml_document doc;
    if (!doc.load_file(index.c_str(), pugi::parse_full, pugi::encoding_auto))
        std::abort();  // the program wrote an index it cannot read
    if (!loaded && ReadAll(aside) != input)
        std::abort();  // the unreadable index was lost
    return 0;
}
