#pragma once
// What the two hand-off test programs share: one recording in a fresh
// BinData/ with no index yet, the stamp of the index on disk, and services
// for the hand-off that record the notification and the boxes (with the
// stamp on disk at that moment) instead of sending and showing them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "client/core/upload_handoff.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace handoff_test {

inline const std::wstring kName = L"SN0042_VX_U7_202403050709.bin";
inline constexpr int64_t kKey = 202403050709;
inline const std::wstring kStamp = L"2017-12-15 11:33:55";

inline std::filesystem::path BinData() { return WideToUtf8(GetBinDataDir()); }
inline std::filesystem::path IndexFile() { return WideToUtf8(GetIndexXmlPath()); }

// The UpdateTime attribute of the entry of kName in the index on disk; "-"
// when the index or the entry is missing.
inline std::string StampOnDisk()
{
    pugi::xml_document doc;
    if (!doc.load_file(IndexFile().c_str()))
        return "-";
    for (auto f : doc.child("tolvan").child("bindata").children("file")) {
        if (std::string(f.attribute("DeviceName").value()) == "SN0042")
            return f.attribute("UpdateTime").value();
    }
    return "-";
}

// An empty BinData/ and no index; then BinData/ gets kName, written by
// write (given its path).
template <typename Write>
void FreshBinData(Write write)
{
    std::error_code ec;
    std::filesystem::remove_all(BinData(), ec);
    std::filesystem::remove(IndexFile(), ec);
    std::filesystem::create_directories(BinData());
    write(BinData() / WideToUtf8(kName));
}

struct Box {
    std::wstring text, title;
    std::string stampOnDisk;
};
struct Notice {
    std::string host, path, query, stampOnDisk;
};

// Keeps what a hand-off made with its services told the user and the web
// service.
struct Told {
    std::vector<Box> boxes;
    std::vector<Notice> notices;

    // Services whose clock says kStamp; the boxes are expected to be owned
    // by owner. Without a box the hand-off has none, as before the window
    // side gives it one.
    CUploadHandoff::Services Services(HWND owner, bool withBox = true)
    {
        CUploadHandoff::Services services = CUploadHandoff::DefaultServices();
        services.notify = [this](const std::string& host, const std::string& path, const std::string& query) {
            notices.push_back({host, path, query, StampOnDisk()});
        };
        if (withBox) {
            services.messageBox = [this, owner](HWND shownBy, const std::wstring& text, const std::wstring& title) {
                EXPECT_EQ(shownBy, owner);
                boxes.push_back({text, title, StampOnDisk()});
            };
        }
        services.now = [] { return kStamp; };
        return services;
    }
};

}  // namespace handoff_test
