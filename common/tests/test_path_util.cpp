// The folder walk over real folders and files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;

namespace {

// Opens in binary mode and replaces anything already in the file, so each call leaves exactly
// `text` behind.
void WriteAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

namespace {

// Records the names handed over; stops after `limit` of them.
class Walker : public COMMON::CPathUtil {
public:
    // Bare file names as handed to TraversalDoWork, not full paths.
    std::vector<std::wstring> seen;
    // Full paths of the folders the walk reported through TraversalSkip.
    std::vector<std::wstring> skipped;
    size_t limit = 1000;

protected:
    // Returning false asks the walk to stop; with limit 1 the first name is recorded and the walk
    // is told to stop at once.
    bool TraversalDoWork(const std::wstring& name) override
    {
        seen.push_back(name);
        return seen.size() < limit;
    }
    void TraversalSkip(const std::wstring& path, const std::wstring&) override { skipped.push_back(path); }
};

}  // namespace

TEST(PathUtil, TraversalResultCodes)
{
    std::wstring failedPath;
    // The lambda holds failedPath by reference, so the notice is set back to nullptr at the end
    // before that local goes away.
    COMMON::CPathUtil::SetCreateDirectoryFailureNotice([&](const std::wstring& p) { failedPath = p; });
    const fs::path root = fs::current_path() / "walk";
    fs::remove_all(root);
    fs::create_directories(root / "sub.bin");
    // The trailing "/" matters: the skipped path is expected as dir joined directly to the folder
    // name.
    const std::wstring dir = Utf8ToWide(root.string()) + L"/";
    Walker w;
    EXPECT_EQ(w.Traversal(nullptr, L".bin"), -1);
    EXPECT_EQ(w.Traversal(dir.c_str(), nullptr), -1);
    // sub.bin holds no match: passed over, and the walk goes on.
    WriteAll(root / "z.bin", "x");
    EXPECT_EQ(w.Traversal(dir.c_str(), L".bin"), 1);
    EXPECT_EQ(w.seen, std::vector<std::wstring>{L"z.bin"});
    EXPECT_EQ(w.skipped, std::vector<std::wstring>{dir + L"sub.bin"});
    fs::remove(root / "z.bin");
    w.seen.clear();
    WriteAll(root / "sub.bin" / "in_sub.bin", "x");
    WriteAll(root / "a.bin", "x");
    WriteAll(root / "b.bin", "x");
    WriteAll(root / "c.dat", "x");
    // A link back to the root that ends in ".bin"; the expected names below show nothing is
    // reached through it.
    fs::create_symlink(root, root / "loop.bin");
    EXPECT_EQ(w.Traversal(dir.c_str(), L".bin"), 1);
    // Sorted because the walk's order is not asserted.
    std::sort(w.seen.begin(), w.seen.end());
    EXPECT_EQ(w.seen, (std::vector<std::wstring>{L"a.bin", L"b.bin", L"in_sub.bin"}));
    Walker stopper;
    stopper.limit = 1;
    const std::wstring flat = dir + L"sub.bin";
    // sub.bin holds one match, so with limit 1 the only call asks to stop and the walk returns -5.
    EXPECT_EQ(stopper.Traversal(flat.c_str(), L".bin"), -5);
    EXPECT_EQ(stopper.seen.size(), 1u);
    Walker nested;  // a stop inside a subfolder ends the outer walk too
    nested.limit = 3;
    // Three matches exist in all, so the third call returns false wherever it falls in the order;
    // only "not 1" is asserted.
    EXPECT_NE(nested.Traversal(dir.c_str(), L".bin"), 1);
    EXPECT_EQ(w.Traversal(dir.c_str(), L".none"), -3);
    // A folder below a file cannot be made.
    const std::wstring blocked = Utf8ToWide((root / "c.dat" / "x").string());
    // c.dat is a file, so the folder below it cannot be created: -2, and the notice gets the exact
    // path.
    EXPECT_EQ(w.Traversal(blocked.c_str(), L".bin"), -2);
    EXPECT_EQ(failedPath, blocked);
    const std::wstring fresh = Utf8ToWide((root / "new" / "deeper").string());
    // Missing folders are created with their parents before the walk; the new folder is empty, so
    // -3 as for no match.
    EXPECT_EQ(w.Traversal(fresh.c_str(), L".bin"), -3);  // made, but empty
    EXPECT_TRUE(fs::is_directory(root / "new" / "deeper"));
    COMMON::CPathUtil::SetCreateDirectoryFailureNotice(nullptr);
}
