// The recordings index beside the test program and the scan of its BinData/
// folder, with real files.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "client/core/get_file.h"
#include "common/path_helpers.h"
#include "common/record_name.h"
#include "common/tests/log_capture.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;
using FILEINFO = CGetFile::FILEINFO;

namespace {

// True only for a captured message equal to line as a whole.
bool HasLine(const CLogCapture& log, const std::string& line)
{
    const auto m = log.Messages();
    return std::find(m.begin(), m.end(), line) != m.end();
}

// rfind at position 0 tests for a prefix, so a message only has to begin with start.
bool HasLineStarting(const CLogCapture& log, const std::string& start)
{
    for (const std::string& m : log.Messages()) {
        if (m.rfind(start, 0) == 0)
            return true;
    }
    return false;
}

// Both paths come back as wide strings and are turned into UTF-8 for std::filesystem.
fs::path IndexFile() { return WideToUtf8(GetIndexXmlPath()); }
fs::path BinData() { return WideToUtf8(GetBinDataDir()); }

// Binary mode keeps the bytes exact for comparisons; a missing file reads as an empty string.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates, so the file holds exactly text afterwards.
void WriteAll(const fs::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// One byte is enough: the scan goes by the name, not the contents.
void Touch(const std::string& name) { WriteAll(BinData() / name, "x"); }

// The DeviceName of every entry of the index on disk, in file order.
std::vector<std::string> DevicesOnDisk()
{
    pugi::xml_document doc;
    // EXPECT rather than ASSERT because the function returns a value; a file that does not load
    // yields an empty list.
    EXPECT_TRUE(doc.load_file(IndexFile().c_str()));
    std::vector<std::string> devices;
    // Only file elements directly under tolvan/bindata are read; any other element is passed over.
    for (auto f : doc.child("tolvan").child("bindata").children("file"))
        devices.push_back(f.attribute("DeviceName").value());
    return devices;
}

// UpdateTime defaults to empty and UpdateStatus is left unset, so a Rec carries only the four
// identity parts unless told otherwise.
FILEINFO Rec(const wchar_t* dev, const wchar_t* ven, const wchar_t* user, const wchar_t* time,
             const wchar_t* updated = L"")
{
    FILEINFO r;
    r.DeviceName = dev;
    r.VendorID = ven;
    r.UserID = user;
    r.CreateTime = time;
    r.UpdateTime = updated;
    return r;
}

// Every test starts from a program folder without index and BinData/.
class Index : public ::testing::Test {
protected:
    // Removes BinData/ and every file whose name begins with the index's name, so the .tmp, .bad
    // and .bad1 siblings go too; error codes keep a missing path from failing SetUp.
    void SetUp() override
    {
        std::error_code ec;
        fs::remove_all(BinData(), ec);
        for (const auto& e : fs::directory_iterator(IndexFile().parent_path())) {
            if (e.path().filename().string().rfind(IndexFile().filename().string(), 0) == 0)
                fs::remove(e.path(), ec);
        }
    }
};

}  // namespace

TEST(FileInfo, EqualityIgnoresUploadFieldsAndNameIsTheFourParts)
{
    // a carries an UpdateTime and b an UpdateStatus, yet the two must compare equal.
    FILEINFO a = Rec(L"SN", L"V", L"U", L"202403050709", L"2024-03-05 08:00:00");
    FILEINFO b = Rec(L"SN", L"V", L"U", L"202403050709");
    b.UpdateStatus = L"42%";
    EXPECT_TRUE(a == b);
    // Pointers to members change each identity field in turn; any one of them differing breaks
    // equality.
    for (auto field : {&FILEINFO::CreateTime, &FILEINFO::DeviceName, &FILEINFO::VendorID, &FILEINFO::UserID}) {
        FILEINFO c = b;
        c.*field += L"x";
        EXPECT_FALSE(a == c);
    }
    // The file name is the four parts joined by underscores, with .bin added.
    EXPECT_EQ(GetRecordFileName(a), L"SN_V_U_202403050709.bin");
    EXPECT_EQ(GetRecordFileName(a), MakeRecordFileName(L"SN", L"V", L"U", L"202403050709"));
}

TEST_F(Index, FirstStartCreatesFolderAndWritesEmptyIndexAtEnd)
{
    {
        // The scope matters: the index is only written when the CGetFile is destroyed, and it is
        // checked after that.
        CGetFile gf;
        EXPECT_TRUE(gf.Init());
        EXPECT_TRUE(gf.GetFile().empty());
        EXPECT_TRUE(fs::is_directory(BinData()));
        EXPECT_FALSE(fs::exists(IndexFile()));  // nothing written before the end
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(IndexFile().c_str()));
    EXPECT_TRUE(doc.child("tolvan").child("bindata"));
    EXPECT_FALSE(doc.child("tolvan").child("bindata").first_child());
    // Written with a declaration and tab indentation, never over the program.
    const std::string text = ReadAll(IndexFile());
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
    EXPECT_NE(text.find("\n\t<bindata"), std::string::npos) << text;
    // The index path is the module path with .xml appended, never the module itself.
    EXPECT_NE(IndexFile(), fs::path(WideToUtf8(GetModulePath(true))));
    EXPECT_EQ(IndexFile().string(), WideToUtf8(GetModulePath(true)) + ".xml");
}

TEST_F(Index, ScanSplitsNamesAddsEachRecordingOnceAndKeepsItAcrossStarts)
{
    // A folder with a .bin name must not be taken for a recording.
    fs::create_directories(BinData() / "old.bin");  // subfolder with a matching name
    Touch("SN1_V1_U1_202403050709.bin");
    {
        CGetFile gf;
        ASSERT_TRUE(gf.Init());
        gf.GetFile();
        fs::remove(BinData() / "old.bin");
        // The first four parts are taken and the fifth is dropped: the entry equals Rec(A, B, C,
        // D).
        Touch("A_B_C_D_E.bin");
        // A leading underscore does not make an empty first part; the name reads as P, Q, R and a
        // time.
        Touch("_P_Q_R_202401010000.bin");
        // These two have too few parts, and neither the upper-case .BIN nor the .txt file counts,
        // so only three entries result.
        Touch("nounderscore.bin");
        Touch("X_Y.bin");
        Touch("S_T_U_202402020202.BIN");
        Touch("S_T_U_202402020202.txt");
        gf.GetFile();
        // The third scan meets only known files and adds nothing.
        const auto recs = gf.GetFile();  // again: nothing new
        std::vector<std::wstring> times;
        for (const FILEINFO& r : recs)
            times.push_back(r.CreateTime);
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_NE(std::find(recs.begin(), recs.end(), Rec(L"A", L"B", L"C", L"D")), recs.end());
        EXPECT_NE(std::find(recs.begin(), recs.end(), Rec(L"P", L"Q", L"R", L"202401010000")), recs.end());
        // Each new find goes to the front, so the one found first ends up last.
        const FILEINFO& first = recs.back();  // found first, so moved to the back by later finds
        EXPECT_EQ(first.DeviceName, L"SN1");
        EXPECT_EQ(first.VendorID, L"V1");
        EXPECT_EQ(first.UserID, L"U1");
        EXPECT_EQ(first.CreateTime, L"202403050709");
        EXPECT_TRUE(first.UpdateTime.empty());
        EXPECT_TRUE(first.UpdateStatus.empty());
    }
    {
        // On disk each entry carries just the four identity attributes in this order; empty upload
        // fields are not written.
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(IndexFile().c_str()));
        auto files = doc.child("tolvan").child("bindata");
        int n = 0;
        for (auto f : files.children("file")) {
            ++n;
            std::vector<std::string> names;
            for (auto a : f.attributes())
                names.push_back(a.name());
            EXPECT_EQ(names, (std::vector<std::string>{"DeviceName", "VendorID", "UserID", "CreateTime"}));
        }
        EXPECT_EQ(n, 3);
        // The file keeps the order of adding, with SN1 first, the reverse of the in-memory list.
        EXPECT_STREQ(files.first_child().attribute("DeviceName").value(), "SN1");
    }
    {
        // The stored entries load and match the files on disk, so the count stays at three.
        CGetFile gf;  // a later start: loaded, and the scan adds nothing twice
        ASSERT_TRUE(gf.Init());
        EXPECT_EQ(gf.GetFile().size(), 3u);
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(IndexFile().c_str()));
    EXPECT_EQ(std::distance(doc.child("tolvan").child("bindata").children("file").begin(),
                            doc.child("tolvan").child("bindata").children("file").end()),
              3);
}

TEST_F(Index, LoadKeepsStoredEntriesStampsFirstMatchAndSavesAtOnce)
{
    // The stored index holds a comment, a non-file element, an entry already uploaded and two
    // identical entries.
    WriteAll(IndexFile(), "<?xml version=\"1.0\"?>\n<tolvan><bindata>\n"
                          "<!-- a comment -->\n<other DeviceName=\"Z\" VendorID=\"Z\" UserID=\"Z\" CreateTime=\"1\"/>\n"
                          "<file DeviceName=\"GONE\" VendorID=\"V\" UserID=\"U\" CreateTime=\"202301010101\" "
                          "UpdateTime=\"2023-01-01 02:00:00\"/>\n"
                          "<file DeviceName=\"设备\" VendorID=\"V\" UserID=\"U\" CreateTime=\"202403050709\"/>\n"
                          "<file DeviceName=\"设备\" VendorID=\"V\" UserID=\"U\" CreateTime=\"202403050709\"/>\n"
                          "</bindata></tolvan>\n");
    fs::create_directories(BinData());
    Touch("GONE_V_U_202301010101.bin");  // uploaded before: not added again
    CGetFile gf;
    ASSERT_TRUE(gf.Init());
    const auto recs = gf.GetFile();
    // Both duplicates load as separate entries, in file order; the other element and the comment
    // give no entry.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].UpdateTime, L"2023-01-01 02:00:00");
    EXPECT_EQ(recs[1].DeviceName, L"设备");
    EXPECT_TRUE(recs[1].UpdateTime.empty());

    // An unknown name returns 1, and nothing is saved.
    EXPECT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"NOPE_V_U_1.bin"), 1);
    EXPECT_EQ(ReadAll(IndexFile()).find("08:00:00"), std::string::npos);

    const std::wstring name = L"设备_V_U_202403050709.bin";
    CLogCapture log;
    // A stamp that is written returns 0 and logs the name and the time.
    ASSERT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", name), 0);
    EXPECT_TRUE(HasLine(log, "CGetFile UpdateXmlStatusTime 更新时间成功 strBinDataFileName设备_V_U_202403050709.bin; "
                             "strUpdateTime2024-03-05 08:00:00"));
    // The second stamp replaces the first one on the first matching entry; the duplicate after it
    // stays unstamped, as the list of stamps shows.
    ASSERT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 09:00:00", name), 0);  // replaces, never repeats
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(IndexFile().c_str())) << ReadAll(IndexFile());
    std::vector<std::string> stamps;
    for (auto f : doc.child("tolvan").child("bindata").children("file"))
        stamps.push_back(f.attribute("UpdateTime").value());
    EXPECT_EQ(stamps, (std::vector<std::string>{"2023-01-01 02:00:00", "2024-03-05 09:00:00", ""}));
    // Saving keeps the element that is not a file.
    EXPECT_TRUE(doc.child("tolvan").child("bindata").child("other"));
}

TEST_F(Index, AStampThatCannotBeSavedIsLoggedAsSuchAndSavedAtTheEnd)
{
    WriteAll(IndexFile(), "<?xml version=\"1.0\"?>\n<tolvan><bindata>\n"
                          "<file DeviceName=\"SN\" VendorID=\"V\" UserID=\"U\" CreateTime=\"202403050709\"/>\n"
                          "</bindata></tolvan>\n");
    // A folder at the temporary name: the index cannot be written, whoever
    // runs the test (root writes into any folder).
    fs::path tmp = IndexFile();
    // The save goes through the .tmp name, so a folder standing there makes it fail with EISDIR
    // whatever the permissions.
    tmp += ".tmp";
    fs::create_directories(tmp);
    {
        CGetFile gf;
        ASSERT_TRUE(gf.Init());
        const std::string error =
            "CGetFile UpdateXmlStatusTime 更新时间未保存 "
            "strBinDataFileNameSN_V_U_202403050709.bin; strUpdateTime2024-03-05 08:00:00; error:" +
            tmp.string() + ": " + std::strerror(EISDIR) + "; stamped in memory only, saved again at exit";
        {
            CLogCapture log;
            // It still returns 0: the stamp holds in memory.
            EXPECT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"SN_V_U_202403050709.bin"), 0);
            EXPECT_FALSE(HasLineStarting(log, "CGetFile UpdateXmlStatusTime 更新时间成功"));
            EXPECT_TRUE(HasLine(log, error));
        }
        {
            // The same line when only errors are logged.
            CLogCapture log;
            // At error level this line is the only message, so it is logged at error level or
            // higher.
            MainLog().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
            EXPECT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"SN_V_U_202403050709.bin"), 0);
            MainLog().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
            EXPECT_EQ(log.Messages(), std::vector<std::string>{error});
        }
        // The failed save left the file on disk unchanged.
        EXPECT_EQ(ReadAll(IndexFile()).find("08:00:00"), std::string::npos);
        // The way is free again before the end.
        fs::remove(tmp);
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(IndexFile().c_str())) << ReadAll(IndexFile());
    // The save at destruction, with the way free, writes the stamp that was held in memory.
    EXPECT_STREQ(doc.child("tolvan").child("bindata").child("file").attribute("UpdateTime").value(),
                 "2024-03-05 08:00:00");
}

TEST_F(Index, UnreadableIndexIsSetAsideNeverOverwritten)
{
    // The document breaks off inside an attribute, so it cannot be parsed.
    const std::string broken =
        "<tolvan><bindata><file DeviceName=\"KEEP\" VendorID=\"V\" UserID=\"U\" CreateTime=\"202001010000\"/>"
        "<file DeviceName=\"CUT";
    WriteAll(IndexFile(), broken);
    fs::create_directories(BinData());
    Touch("NEW_V_U_202403050709.bin");
    {
        CLogCapture log;
        CGetFile gf;
        EXPECT_FALSE(gf.Init());
        EXPECT_TRUE(HasLineStarting(log, "CGetFile::Init() error:")) << log.Messages().size();
        const auto recs = gf.GetFile();
        // The scan runs and logs each name it takes and the parts it splits it into.
        EXPECT_TRUE(HasLine(log, "TraversalDoWork 获取到文件 filename:NEW_V_U_202403050709.bin"));
        EXPECT_TRUE(HasLine(log, "HandleFile\n DeviceName:NEW\n VendorID:V\n UserID:U\n CreateTime:202403050709"));
        ASSERT_EQ(recs.size(), 1u);  // the scan still works; no stored entry is read
        EXPECT_EQ(recs[0].DeviceName, L"NEW");
        // Init leaves the broken file in place; only a save moves it.
        EXPECT_EQ(ReadAll(IndexFile()), broken);  // untouched until a save
        EXPECT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"NEW_V_U_202403050709.bin"), 0);
    }
    fs::path aside = IndexFile();
    aside += ".bad";
    // On saving, the broken file is renamed to .bad and a new index is written holding only NEW
    // with its stamp; KEEP is not carried over.
    EXPECT_EQ(ReadAll(aside), broken);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(IndexFile().c_str()));
    auto file = doc.child("tolvan").child("bindata").child("file");
    EXPECT_STREQ(file.attribute("DeviceName").value(), "NEW");
    EXPECT_STREQ(file.attribute("UpdateTime").value(), "2024-03-05 08:00:00");
    EXPECT_FALSE(file.next_sibling("file"));

    // A second broken index does not replace the first one set aside.
    WriteAll(IndexFile(), "<tolvan");
    {
        CGetFile gf;
        EXPECT_FALSE(gf.Init());
    }
    fs::path aside1 = IndexFile();
    aside1 += ".bad1";
    EXPECT_EQ(ReadAll(aside), broken);
    EXPECT_EQ(ReadAll(aside1), "<tolvan");
}

// A CGetFile that never ran Init writes nothing at destruction, even over a readable index.
TEST_F(Index, WithoutInitNothingIsWritten)
{
    WriteAll(IndexFile(), "<tolvan><bindata/></tolvan>");
    {
        CGetFile gf;
    }
    EXPECT_EQ(ReadAll(IndexFile()), "<tolvan><bindata/></tolvan>");
}

TEST_F(Index, NewRecordingsOfOneScanStandFirstTheOneFoundLastAtTheFront)
{
    WriteAll(IndexFile(), "<tolvan><bindata>"
                          "<file DeviceName=\"OLD1\" VendorID=\"V\" UserID=\"U\" CreateTime=\"201901010000\"/>"
                          "<file DeviceName=\"OLD2\" VendorID=\"V\" UserID=\"U\" CreateTime=\"201902020000\"/>"
                          "</bindata></tolvan>");
    fs::create_directories(BinData());
    // Forty new recordings with distinct names and times.
    for (int i = 0; i < 40; ++i)
        Touch("N" + std::to_string(i) + "_V_U_2024030507" + std::to_string(10 + i) + ".bin");
    // A recording already in the index keeps its place rather than moving to the front.
    Touch("OLD2_V_U_201902020000.bin");  // known: stays where the index put it
    // The walk meets the names in the folder's own order.
    std::vector<std::wstring> walked;
    // The order of directory_iterator is the folder's own, unsorted; the expectation is built from
    // it.
    for (const auto& e : fs::directory_iterator(BinData())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("N", 0) == 0)
            walked.push_back(Utf8ToWide(name.substr(0, name.find('_'))));
    }
    CGetFile gf;
    ASSERT_TRUE(gf.Init());
    const auto recs = gf.GetFile();
    std::vector<std::wstring> devices;
    for (const FILEINFO& r : recs)
        devices.push_back(r.DeviceName);
    // The new recordings come first in reverse walk order, followed by OLD1 and OLD2 in index
    // order; OLD1 is listed though no file exists for it.
    std::vector<std::wstring> expected(walked.rbegin(), walked.rend());
    expected.push_back(L"OLD1");
    expected.push_back(L"OLD2");
    EXPECT_EQ(devices, expected);
}

TEST_F(Index, NamesThatLeadToNoRecordingInBinDataAreSkippedWithALogLine)
{
    // The scan reaches the file inside the x.bin folder but skips it because it is not in BinData/
    // itself.
    fs::create_directories(BinData() / "x.bin");
    WriteAll(BinData() / "x.bin" / "IN_V_U_202001010000.bin", "x");  // not in BinData/ itself
    Touch("X_Y_Z.bin");                                              // three parts
    // Both names turn into the same text with the replacement character, so neither can lead back
    // to its file; both are skipped.
    Touch("D\xff_V_U_202001010101.bin");                             // two names differing only in
    Touch("D\xfe_V_U_202001010101.bin");                             // bytes that are not UTF-8
    Touch("OK_V_U_202001010202.bin");
    CLogCapture log;
    {
        CGetFile gf;
        ASSERT_TRUE(gf.Init());
        const auto recs = gf.GetFile();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].DeviceName, L"OK");
    }
    EXPECT_TRUE(HasLine(log, "TraversalDoWork 文件名不足四段, 跳过 filename:X_Y_Z.bin"));
    EXPECT_TRUE(
        HasLine(log, "TraversalDoWork 文件不在BinData目录下或文件名不是UTF-8, 跳过 filename:IN_V_U_202001010000.bin"));
    EXPECT_TRUE(HasLine(log, "TraversalDoWork 文件不在BinData目录下或文件名不是UTF-8, 跳过 filename:D\xef\xbf\xbd_V_U_"
                             "202001010101.bin"));
    // Only OK reaches the index on disk.
    EXPECT_EQ(DevicesOnDisk(), std::vector<std::string>{"OK"});
}

TEST_F(Index, AnIndexThatIsNoRegularFileOrTooLargeIsNotReadAndIsSetAside)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::string error;
        std::function<bool(const fs::path&)> isIt;
    };
    const Case cases[] = {
        // No writer: opening it to read would wait for good.
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file",
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        // Sparse: it takes no room on the disk.
        {"a file beyond the limit",
         [](const fs::path& p) {
             WriteAll(p, "<tolvan>");
             // One byte past the limit; the file is sparse, so it takes no room on the disk.
             fs::resize_file(p, static_cast<uintmax_t>(CGetFile::kMaxIndexBytes) + 1);
         },
         "larger than " + std::to_string(CGetFile::kMaxIndexBytes) + " bytes",
         [](const fs::path& p) { return fs::file_size(p) == static_cast<uintmax_t>(CGetFile::kMaxIndexBytes) + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture runs SetUp once per test, so each case calls it again for a fresh start.
        SetUp();
        c.plant(IndexFile());
        fs::create_directories(BinData());
        Touch("NEW_V_U_202403050709.bin");
        {
            CLogCapture log;
            CGetFile gf;
            EXPECT_FALSE(gf.Init());
            EXPECT_TRUE(HasLine(log, "CGetFile::Init() error:" + c.error));
            // The scan still lists the recording though the index could not be read.
            EXPECT_EQ(gf.GetFile().size(), 1u);
        }
        fs::path aside = IndexFile();
        aside += ".bad";
        // The planted thing itself is moved aside, still a pipe or still that size, and a regular
        // index is written in its place.
        EXPECT_TRUE(c.isIt(aside));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(IndexFile())));
        EXPECT_EQ(DevicesOnDisk(), std::vector<std::string>{"NEW"});
    }
}

TEST_F(Index, TheIndexIsNeverWrittenThroughWhatStandsAtItsTemporaryName)
{
    const fs::path victim = IndexFile().parent_path() / "index_link_victim.txt";
    fs::path tmp = IndexFile();
    tmp += ".tmp";
    struct Case {
        const char* what;
        bool link;
    };
    for (const Case c : {Case{"a planted link", true}, Case{"a file left behind", false}}) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Each case starts without a .tmp entry and without an index.
        fs::remove(tmp, ec);
        fs::remove(IndexFile(), ec);
        WriteAll(victim, "keep");
        if (c.link)
            fs::create_symlink(victim, tmp);
        else
            WriteAll(tmp, "<tolvan><bindata><file DeviceName=\"STALE\"/></bindata></tolvan>");
        fs::create_directories(BinData());
        Touch("NEW_V_U_202403050709.bin");
        {
            CGetFile gf;
            ASSERT_TRUE(gf.Init());
            gf.GetFile();
        }
        // The save neither writes through a link at the .tmp name nor uses a stale file's
        // contents.
        EXPECT_EQ(ReadAll(victim), "keep");
        // Nothing is left at the .tmp name once the save is done.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(IndexFile())));
        EXPECT_EQ(DevicesOnDisk(), std::vector<std::string>{"NEW"});
    }
    fs::remove(victim);
}

TEST_F(Index, AScanPassesOverEntriesItCannotUseAndListsEveryOtherRecording)
{
    fs::create_directories(BinData());
    std::vector<std::string> good;
    for (int i = 0; i < 20; ++i) {
        good.push_back("SN" + std::to_string(i) + "_V_U_2024030507" + std::to_string(10 + i) + ".bin");
        Touch(good.back());
    }
    // What a recording's name can be taken by, beside the recordings.
    const std::vector<std::string> bad = {"x.bin", "pipe_V_U_202001010001.bin", "link_V_U_202001010002.bin",
                                          "dangling_V_U_202001010003.bin", "up.bin"};
    fs::create_directories(BinData() / bad[0]);  // an empty folder
    ASSERT_EQ(::mkfifo((BinData() / bad[1]).c_str(), 0600), 0);
    // The relative target resolves inside BinData/, so this links to a real recording and must
    // still be skipped as a link.
    fs::create_symlink(good[0], BinData() / bad[2]);
    fs::create_symlink("nowhere", BinData() / bad[3]);
    fs::create_symlink("..", BinData() / bad[4]);
    // The walk meets the names in the folder's own order: something it
    // cannot use stands before some recording.
    std::vector<std::string> walked;
    for (const auto& e : fs::directory_iterator(BinData()))
        walked.push_back(e.path().filename().string());
    // firstBad starts past the end; the assertion needs a bad entry before some good one, proving
    // the scan goes on past a failure.
    size_t firstBad = walked.size();
    size_t lastGood = 0;
    for (size_t i = 0; i < walked.size(); ++i) {
        if (std::find(bad.begin(), bad.end(), walked[i]) != bad.end())
            firstBad = std::min(firstBad, i);
        else
            lastGood = i;
    }
    ASSERT_LT(firstBad, lastGood);

    CLogCapture log;
    std::vector<std::string> listed;
    {
        CGetFile gf;
        ASSERT_TRUE(gf.Init());
        for (const FILEINFO& r : gf.GetFile())
            listed.push_back(WideToUtf8(GetRecordFileName(r)));
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = good;
    std::sort(expected.begin(), expected.end());
    // Exactly the 20 recordings are listed, and each is indexed once.
    EXPECT_EQ(listed, expected);
    std::vector<std::string> indexed;
    for (const std::string& d : DevicesOnDisk())
        indexed.push_back(d);
    EXPECT_EQ(indexed.size(), good.size());
    const std::string dir = WideToUtf8(GetBinDataDir());
    // The path is the folder's path with the name appended directly, so the folder's path ends in
    // a separator.
    EXPECT_TRUE(HasLine(log, "TraversalDoWork 跳过无法使用的条目 path:" + dir +
                                 "x.bin; a folder that cannot be read or "
                                 "holds no match"));
    EXPECT_TRUE(HasLine(log, "TraversalDoWork 跳过无法使用的条目 path:" + dir + "up.bin; a link to a folder"));
    for (const std::string& name : {bad[1], bad[2], bad[3]})
        EXPECT_TRUE(HasLine(log, "TraversalDoWork 不是普通文件(链接、管道或设备), 跳过 filename:" + name)) << name;
    // Files counts the 20 recordings and the three non-regular names; all five bad entries count
    // as skipped.
    EXPECT_TRUE(HasLine(log, "GetFile 遍历完成 文件数:23 新增:20 跳过:5"));
}

TEST_F(Index, EntriesAreLoggedOneByOneOnlyBelowInfoANewRecordingAtInfo)
{
    WriteAll(IndexFile(), "<tolvan><bindata>"
                          "<file DeviceName=\"OLD1\" VendorID=\"V\" UserID=\"U\" CreateTime=\"201901010000\"/>"
                          "<file DeviceName=\"OLD2\" VendorID=\"V\" UserID=\"U\" CreateTime=\"201902020000\"/>"
                          "</bindata></tolvan>");
    fs::create_directories(BinData());
    Touch("OLD1_V_U_201901010000.bin");
    Touch("NEW_V_U_202403050709.bin");
    CLogCapture log;
    // Info level, the level the program runs at, hides the per-entry lines.
    MainLog().setLogLevel(log4cplus::INFO_LOG_LEVEL);  // as the program runs
    {
        CGetFile gf;
        ASSERT_TRUE(gf.Init());
        // OLD1 and OLD2 from the index plus NEW from the scan.
        EXPECT_EQ(gf.GetFile().size(), 3u);
    }
    MainLog().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // Of the per-entry lines only the new recording's block is written.
    std::vector<std::string> blocks;
    for (const std::string& m : log.Messages()) {
        if (m.rfind("HandleFile", 0) == 0)
            blocks.push_back(m);
        // At info level no line reporting each file found is written.
        EXPECT_NE(m.rfind("TraversalDoWork 获取到文件", 0), 0u) << m;
    }
    // OLD1 is on disk but already known, so only NEW gets a block.
    EXPECT_EQ(blocks, std::vector<std::string>{
                          "HandleFile\n DeviceName:NEW\n VendorID:V\n UserID:U\n CreateTime:202403050709"});
    EXPECT_TRUE(HasLine(log, "CGetFile::Init() 读取索引条目数:2"));
    EXPECT_TRUE(HasLine(log, "GetFile 遍历完成 文件数:2 新增:1 跳过:0"));
}

TEST_F(Index, AnIndexThatIsALinkIsNeitherFollowedNorReplaced)
{
    const fs::path target = IndexFile().parent_path() / "index_link_target.xml";
    const std::string stored = "<tolvan><bindata>"
                               "<file DeviceName=\"THERE\" VendorID=\"V\" UserID=\"U\" CreateTime=\"201901010000\"/>"
                               "</bindata></tolvan>";
    WriteAll(target, stored);
    // The index itself is a link to a readable file.
    fs::create_symlink(target, IndexFile());
    fs::create_directories(BinData());
    Touch("NEW_V_U_202403050709.bin");
    CLogCapture log;
    {
        CGetFile gf;
        EXPECT_FALSE(gf.Init());
        // Loading refuses the link, is logged with the text of ELOOP, and reads none of the
        // target's entries.
        EXPECT_EQ(gf.LastLoadFailure(), CGetFile::LoadFailure::Link);
        const auto recs = gf.GetFile();
        ASSERT_EQ(recs.size(), 1u);  // nothing was read through the link
        EXPECT_EQ(recs[0].DeviceName, L"NEW");
        // The stamp returns 0 but is held in memory only, as the log line states.
        EXPECT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"NEW_V_U_202403050709.bin"), 0);
    }
    EXPECT_TRUE(HasLineStarting(log, "CGetFile::Init() error:" + std::string(std::strerror(ELOOP))));
    EXPECT_TRUE(HasLine(log, "CGetFile UpdateXmlStatusTime 更新时间未保存 strBinDataFileNameNEW_V_U_202403050709.bin; "
                             "strUpdateTime2024-03-05 08:00:00; error:" +
                                 IndexFile().string() +
                                 ": kept as it was found (a link, or too large to read), not written; stamped in "
                                 "memory only"));
    EXPECT_TRUE(fs::is_symlink(IndexFile()));
    EXPECT_EQ(fs::read_symlink(IndexFile()), target);
    EXPECT_EQ(ReadAll(target), stored);
    fs::path aside = IndexFile();
    aside += ".bad";
    // A link is kept in place rather than being set aside as .bad.
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));

    // A link put there after a start that read a plain index is not
    // replaced by the saves either.
    fs::remove(IndexFile());
    // Here Init reads a plain index, and a link takes its place before the stamp is saved.
    WriteAll(IndexFile(), stored);
    {
        CGetFile gf;
        ASSERT_TRUE(gf.Init());
        fs::remove(IndexFile());
        fs::create_symlink(target, IndexFile());
        EXPECT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"THERE_V_U_201901010000.bin"), 0);
    }
    EXPECT_TRUE(fs::is_symlink(IndexFile()));
    EXPECT_EQ(ReadAll(target), stored);
    fs::remove(IndexFile());
    fs::remove(target);
}

namespace {

// pugixml's allocations, failing when the memory they hold would pass a
// budget.
std::size_t s_budget = 0;
// Each block carries its size in a header in front; this offset keeps the returned pointer aligned
// as malloc's would be.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// A request larger than what is left of s_budget returns null, which pugixml takes as running out
// of memory; otherwise the size is taken from the budget.
void* LimitedAllocate(std::size_t size)
{
    if (size > s_budget)
        return nullptr;
    char* p = static_cast<char*>(std::malloc(size + kHeader));
    if (p == nullptr)
        return nullptr;
    s_budget -= size;
    std::memcpy(p, &size, sizeof size);
    return p + kHeader;
}
// Reads the size back from the header and returns it to the budget; a null pointer is ignored.
void LimitedFree(void* ptr)
{
    if (ptr == nullptr)
        return;
    char* p = static_cast<char*>(ptr) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, p, sizeof size);
    s_budget += size;
    std::free(p);
}

}  // namespace

TEST_F(Index, AnIndexTooLargeForTheMemoryAtHandIsKeptAsItIsAndNeverWrittenOver)
{
    std::string stored = "<?xml version=\"1.0\"?>\n<tolvan>\n\t<bindata>\n";
    // About 2000 entries, so building the document needs more memory than the file's bytes.
    for (int i = 0; i < 2000; ++i)
        stored += "\t\t<file DeviceName=\"SN" + std::to_string(i) +
                  "\" VendorID=\"V\" UserID=\"U\" CreateTime=\"201901010000\" UpdateTime=\"2019-01-01 00:00:00\" />\n";
    stored += "\t</bindata>\n</tolvan>\n";
    fs::create_directories(BinData());
    Touch("NEW_V_U_202403050709.bin");
    // Enough for the file's bytes, not for the document made of them; then
    // not even for the bytes.
    for (const std::size_t budget : {stored.size() + 4096, stored.size() / 2}) {
        SCOPED_TRACE(budget);
        WriteAll(IndexFile(), stored);
        CLogCapture log;
        {
            s_budget = budget;
            // The budget stays in force for Init, the scan and the stamp, and the normal functions
            // return only after the destructor has run.
            pugi::set_memory_management_functions(LimitedAllocate, LimitedFree);
            CGetFile gf;
            const bool loaded = gf.Init();
            EXPECT_FALSE(loaded);
            // Either budget must end as an out-of-memory failure rather than a damaged index.
            EXPECT_EQ(gf.LastLoadFailure(), CGetFile::LoadFailure::OutOfMemory);
            const auto recs = gf.GetFile();
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].DeviceName, L"NEW");
            // The stamp returns 0 but must not be written over the index that could not be loaded.
            EXPECT_EQ(gf.UpdateXmlStatusTime(L"2024-03-05 08:00:00", L"NEW_V_U_202403050709.bin"), 0);
        }
        pugi::set_memory_management_functions(std::malloc, std::free);
        EXPECT_TRUE(HasLineStarting(log, "CGetFile::Init() error:"));
        // Unlike an unreadable index, one too large for memory is kept where it is and not set
        // aside as .bad.
        EXPECT_EQ(ReadAll(IndexFile()), stored);
        fs::path aside = IndexFile();
        aside += ".bad";
        EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC marks sanitizer builds with these macros; clang is checked with __has_feature.
#define ECG_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ECG_UNDER_SANITIZER 1
#endif
#endif

// The same with the process's own memory limit, in a child process whose
// address space leaves room for the file's bytes but not for the document.
TEST_F(Index, AnIndexBeyondTheProcessMemoryLimitIsKeptAsItIs)
{
#ifdef ECG_UNDER_SANITIZER
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    std::string stored = "<?xml version=\"1.0\"?>\n<tolvan>\n\t<bindata>\n";
    // A hundred thousand entries, several megabytes of index.
    for (int i = 0; i < 100000; ++i)
        stored +=
            "\t\t<file DeviceName=\"SN" + std::to_string(100000 + i) +
            "\" VendorID=\"V1\" UserID=\"U1\" CreateTime=\"201901010000\" UpdateTime=\"2019-01-01 00:00:00\" />\n";
    stored += "\t</bindata>\n</tolvan>\n";
    WriteAll(IndexFile(), stored);
    fs::create_directories(BinData());
    Touch("NEW_V_U_202403050709.bin");
    // VmSize is given in kB, so it is multiplied into bytes; without the line the result is 0.
    const auto vmSize = [] {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmSize:", 0) == 0)
                return std::stoul(line.substr(7)) * 1024;
        }
        return 0UL;
    };
    CLogCapture log;  // the child's lines go nowhere else
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The current address space plus the file's size plus 8 MiB (8388608 bytes): room to read
        // the bytes but not to build the document.
        const rlim_t limit = vmSize() + stored.size() + (8UL << 20);
        const rlimit as{limit, limit};
        ::setrlimit(RLIMIT_AS, &as);
        // 2 stays when Init did not fail for lack of memory; 0 needs the scan to list just NEW.
        int code = 2;
        {
            CGetFile gf;
            if (!gf.Init() && gf.LastLoadFailure() == CGetFile::LoadFailure::OutOfMemory)
                code = gf.GetFile().size() == 1 ? 0 : 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: read or damaged, 3: the scan failed";
    // The child's CGetFile has been destroyed by now, so this checks that no save wrote over the
    // file.
    EXPECT_TRUE(ReadAll(IndexFile()) == stored) << "the index was written over";
    fs::path aside = IndexFile();
    aside += ".bad";
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
}
