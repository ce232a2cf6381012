/*
 * Tests record file names built from device, vendor and user texts plus a twelve-digit minute
 * stamp, and the two ways of splitting them back. MakeRecordFileName joins four wide texts with
 * "_" and adds ".bin"; RecordNameStem and RecordNameAt build the same name in UTF-8 from three
 * texts and a std::tm. SplitTimedRecordName undoes RecordNameAt only for a stem ending in "_"
 * followed by exactly twelve digits and ".bin". SplitRecordName instead cuts a wide name into its
 * first four "_" pieces after dropping its last four characters.
 */
#include "common/record_name.h"

#include <gtest/gtest.h>

#include <string>

#include "common/tests/calendar_time.h"
#include "common/text_codec.h"

TEST(MakeRecordFileName, JoinsTheFourTextsInOrder)
{
    EXPECT_EQ(MakeRecordFileName(L"SN", L"V", L"U", L"T"), L"SN_V_U_T.bin");
    // Empty parts still keep all three separators.
    EXPECT_EQ(MakeRecordFileName(L"", L"", L"", L""), L"___.bin");
    EXPECT_EQ(MakeRecordFileName(L"设备", L"V", L"U", L"202403050709"), L"设备_V_U_202403050709.bin");
}

// The stamp is year, month, day, hour and minute, each zero-padded; year 999 becomes "0999".
TEST(RecordNameAt, StemThenZeroPaddedMinuteStamp)
{
    struct Case {
        std::string device, vendor, user;
        std::tm when;
        const char* name;
    } cases[] = {
        {"ABC123", "V1", "U9", At(2024, 3, 5, 7, 9), "ABC123_V1_U9_202403050709.bin"},
        {"", "", "", At(2024, 12, 31, 23, 59), "___202412312359.bin"},
        {"SN", "V", "U", At(2025, 1, 1, 0, 0), "SN_V_U_202501010000.bin"},
        {"\xc3\xa9", "V", "U", At(999, 1, 1, 0, 0), "\xc3\xa9_V_U_099901010000.bin"},
    };
    for (const auto& c : cases) {
        // The stem carries the trailing "_", so the twelve characters that follow it in the name
        // are the stamp passed to the wide form.
        const std::string stem = RecordNameStem(c.device, c.vendor, c.user);
        EXPECT_EQ(RecordNameAt(stem, c.when), c.name);
        // Wide and narrow compose alike.
        EXPECT_EQ(WideToUtf8(MakeRecordFileName(Utf8ToWide(c.device), Utf8ToWide(c.vendor), Utf8ToWide(c.user),
                                                Utf8ToWide(std::string(c.name).substr(stem.size(), 12)))),
                  c.name);
    }
}

TEST(SplitTimedRecordName, TakesOnlyAStemTwelveDigitsAndBin)
{
    struct Case {
        const char* name;
        bool splits;
        const char* stem;
        std::tm when;
    } cases[] = {
        {"SN_V_U_202403050709.bin", true, "SN_V_U_", At(2024, 3, 5, 7, 9)},
        {"A_B_C_D_E_202401010000.bin", true, "A_B_C_D_E_", At(2024, 1, 1, 0, 0)},
        {"_202401010000.bin", true, "_", At(2024, 1, 1, 0, 0)},  // the parts are not looked at
        {"x_999913329999.bin", true, "x_", At(9999, 13, 32, 99, 99)},
        {"202401010000.bin", false, "", {}},
        {"x202401010000.bin", false, "", {}},
        {"SN_V_U202403050709.bin", false, "", {}},
        {"SN_V_U_20240305070.bin", false, "", {}},
        {"SN_V_U_2024030507a9.bin", false, "", {}},
        {"SN_V_U_+02403050709.bin", false, "", {}},
        {"SN_V_U_202403050709.BIN", false, "", {}},
        {"SN_V_U_202403050709.bin.part", false, "", {}},
        {"SN_V_U_202403050709", false, "", {}},
        {"", false, "", {}},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that the checks show a successful split overwrites both outputs.
        std::string stem = "before";
        std::tm when = At(1, 1, 1, 1, 1);
        ASSERT_EQ(SplitTimedRecordName(c.name, stem, when), c.splits) << c.name;
        if (!c.splits)
            continue;
        EXPECT_EQ(stem, c.stem) << c.name;
        // A successful split must rebuild exactly the name it came from.
        EXPECT_EQ(RecordNameAt(stem, when), c.name);
        EXPECT_EQ(when.tm_year, c.when.tm_year) << c.name;
        EXPECT_EQ(when.tm_mon, c.when.tm_mon) << c.name;
        EXPECT_EQ(when.tm_mday, c.when.tm_mday) << c.name;
        EXPECT_EQ(when.tm_hour, c.when.tm_hour) << c.name;
        EXPECT_EQ(when.tm_min, c.when.tm_min) << c.name;
        // Seconds are always set to 0, since the stamp stops at minutes.
        EXPECT_EQ(when.tm_sec, 0) << c.name;
    }
}

// As the cases show, leading "_" characters are skipped, empty inner pieces are kept, pieces after
// the fourth are ignored, and fewer than four pieces fail. For example, "S_T_U_V_W_X" loses "_W_X"
// as its four-character extension and splits into S, T, U, V.
TEST(SplitRecordName, FirstFourPiecesOfTheNameWithoutItsExtension)
{
    struct Case {
        const wchar_t* name;
        bool splits;
        RecordNameParts parts;
    } cases[] = {
        {L"SN1_V1_U1_202403050709.bin", true, {L"SN1", L"V1", L"U1", L"202403050709"}},
        {L"设备_V_U_202403050709.bin", true, {L"设备", L"V", L"U", L"202403050709"}},
        {L"A_B_C_D_E.bin", true, {L"A", L"B", L"C", L"D"}},                       // further pieces ignored
        {L"_P_Q_R_202401010000.bin", true, {L"P", L"Q", L"R", L"202401010000"}},  // leading "_" skipped
        {L"__P_Q_R_S.bin", true, {L"P", L"Q", L"R", L"S"}},
        {L"A__B_C.bin", true, {L"A", L"", L"B", L"C"}},
        {L"A_B_C_.bin", true, {L"A", L"B", L"C", L""}},
        {L"___.bin", false, {}},                                                 // "___": only leading separators
        {L"S_T_U_202402020202.txt", true, {L"S", L"T", L"U", L"202402020202"}},  // any extension
        {L"S_T_U_V_W_X", true, {L"S", L"T", L"U", L"V"}},  // four characters dropped, whatever they are
        {L"X_Y_Z.bin", false, {}},
        {L"X_Y.bin", false, {}},
        {L"nounderscore.bin", false, {}},
        {L".bin", false, {}},
        {L"bin", false, {}},
        {L"", false, {}},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that each field is shown to be overwritten.
        RecordNameParts parts{L"d", L"v", L"u", L"t"};
        ASSERT_EQ(SplitRecordName(c.name, parts), c.splits) << WideToUtf8(c.name);
        if (!c.splits)
            continue;
        EXPECT_EQ(parts.device, c.parts.device) << WideToUtf8(c.name);
        EXPECT_EQ(parts.vendor, c.parts.vendor) << WideToUtf8(c.name);
        EXPECT_EQ(parts.user, c.parts.user) << WideToUtf8(c.name);
        EXPECT_EQ(parts.createTime, c.parts.createTime) << WideToUtf8(c.name);
    }
}
