// The client's UI package as the build leaves it in the program folder
// (bin/uires): sound on its own, and holding what the windows rely on.
#include "tools/uipackage/ui_package.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using uipackage::Package;

// The package is loaded once, on the first call, into a function-local static, and every test then
// reads that same object. Its folder is the build's binary directory from the ECG_BIN_DIR macro,
// joined at compile time with "/uires" by string-literal concatenation.
const Package& package()
{
    static const Package p(QStringLiteral(ECG_BIN_DIR "/uires"));
    return p;
}

// Returns a reference into the shared package, so the document stays valid for the rest of the
// run.
const pugi::xml_document& layout(const char* name) { return package().layout(name); }

TEST(ClientUires, PackageIsSound)
{
    // checkIntegrity gives back the list of problems it found, and an empty list means the package
    // is sound. On failure, joinLines puts every problem into the message at once, not just the
    // first.
    const auto problems = uipackage::checkIntegrity(package());
    EXPECT_TRUE(problems.empty()) << uipackage::joinLines(problems);
}

TEST(ClientUires, IndexHoldsEveryResource)
{
    // Each resource type is paired with the exact set of names it must hold. Comparing whole sets
    // means an extra name fails the test just as a missing one does.
    const std::vector<std::pair<std::string, std::set<std::string>>> expected = {
        {"UIDEF", {"xml_init"}},
        {"LAYOUT", {"xml_mainwnd", "xml_messagebox", "xml_selectwnd"}},
        {"values", {"string", "color", "skin"}},
        {"IMG",
         {"png_logo", "png_tab_main", "png_device1", "png_device2", "png_power", "png_progress_frontground",
          "png_progress_background", "png_progress_bk", "png_lcex_header", "png_lcex_header_arrow",
          "png_lcex_selectrange", "png_button", "png_control_btn", "png_minimize", "png_maximize", "png_close",
          "png_separate", "png_tab_left", "png_background"}},
        {"ICON", {"ICON_LOGO"}},
        {"SMENU", {"menu_tray"}},
    };
    for (const auto& [type, names] : expected) {
        // The names are turned into a set, so their order does not matter and a name listed twice
        // counts once. The streamed type shows which entry failed.
        const auto got = package().names(type);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), names) << type;
    }
    // Types and names match without regard to case.
    EXPECT_NE(package().xml("uidef", "XML_INIT"), nullptr);
    // path returns a Qt string, and a non-empty path means the lookup found the image despite the
    // upper-case type and name.
    EXPECT_FALSE(package().path("img", "PNG_DEVICE1").isEmpty());
}

TEST(ClientUires, StringAndColourTablesAreExact)
{
    // The whole table is compared as one map, so a changed text, a missing key or an extra key all
    // fail the test.
    const std::map<std::string, std::string> strings = {
        {"title", "Tolvan"},
        {"ver", "1.0"},
        {"text_device_status", "设备未连接"},
        {"text_use", "用USB线连接电脑和底座，将心电设备放在底座上"},
        {"text_sn", "SN"},
        {"text_fid", "FID"},
        {"text_id", "ID"},
        {"text_charging", "电量"},
        {"text_port", "端口"},
        {"text_status", "状态"},
        {"text_tips", "暂未取到"},
        {"mccol_1", "数据生成时间"},
        {"mccol_2", "设备号"},
        {"mccol_3", "厂家"},
        {"mccol_4", "用户ID"},
        {"mccol_5", "上传成功时间"},
        {"mccol_6", "上传状态"},
        {"setskinwndtitle", "设置皮肤"},
        {"btn_setting", "设置"},
        {"btn_enter", "完成"},
        {"btn_control_connect", "获取数据"},
    };
    EXPECT_EQ(package().table("string"), strings);
    // Colours are compared as the raw text written in the table, so "#808080" and an equal rgb()
    // form are not treated as the same.
    const std::map<std::string, std::string> colours = {
        {"red", "rgb(255,0,0)"},       {"green", "rgb(0,255,0)"}, {"blue", "rgb(0,0,255)"},
        {"white", "rgb(255,255,255)"}, {"gray", "#808080"},
    };
    EXPECT_EQ(package().table("color"), colours);
}

TEST(ClientUires, UiDefinitionAndSkins)
{
    const pugi::xml_node uidef = package().xml("UIDEF", "xml_init")->child("UIDEF");
    EXPECT_STREQ(uidef.child("font").attribute("face").value(), "微软雅黑");
    EXPECT_EQ(uidef.child("font").attribute("size").as_int(), 15);
    // find_child_by_attribute looks for a "class" element whose "name" is "normalbtn". If there is
    // none, pugixml returns an empty node whose attributes read as "", so the checks below fail
    // instead of crashing.
    const pugi::xml_node normal = uidef.child("style").find_child_by_attribute("class", "name", "normalbtn");
    EXPECT_STREQ(normal.attribute("colorText").value(), "#385e8b");
    EXPECT_STREQ(normal.attribute("colorTextDisable").value(), "#91a7c0");
    EXPECT_STREQ(normal.attribute("textMode").value(), "0x25");
    const pugi::xml_node link = uidef.child("style").find_child_by_attribute("class", "name", "cls_btn_weblink");
    EXPECT_STREQ(link.attribute("fontHover").value(), "underline:1,italic:1");

    const std::map<std::string, std::string> skins = {
        {"skin_device1", "imgframe img:png_device1"},
        {"skin_device2", "imgframe img:png_device2"},
        {"skin_power", "imgframe img:png_power states=4"},
        {"skin_progress_pos", "imgframe img:png_progress_frontground"},
        {"skin_progress_background", "imgframe img:png_progress_background"},
        {"skin_lcex_header", "imgframe img:png_lcex_header states=4 margin-x=2 margin-y=2"},
        {"skin_lcex_header_arrow", "imgframe img:png_lcex_header_arrow states=2"},
        {"skin_lcex_selectrange", "imgframe img:png_lcex_selectrange margin-x=1 margin-y=1"},
        {"skin_tab_left", "imgframe img:png_tab_left states=3 margin=1,1,1,1"},
        {"skin_tab_main", "imglist img:png_tab_main states=3"},
        {"skin_button", "imglist img:png_button states=3"},
        {"skin_control_btn", "imglist img:png_control_btn states=3"},
        {"skin_minimize", "imglist img:png_minimize states=3"},
        {"skin_maximize", "imglist img:png_maximize states=3"},
        {"skin_close", "imglist img:png_close states=3"},
        {"skin_progress_bk", "imglist img:png_progress_bk"},
        {"skin_separate", "imglist img:png_separate"},
        {"skin_bkimg", "imglist img:png_background"},
        {"skin_login", "imglist img:png_logo"},
    };
    // Maps each skin element's name to the one-line text from describeSkin. A repeated name would
    // overwrite the earlier entry, and the map comparison then checks for the exact set of skins.
    std::map<std::string, std::string> got;
    for (pugi::xml_node skin : package().xml("values", "skin")->child("skin").children())
        got[skin.attribute("name").value()] = uipackage::describeSkin(skin);
    EXPECT_EQ(got, skins);
}

// The named-id table of the client, and the layout that places each name.
TEST(ClientUires, EveryNamedControlIsPlaced)
{
    const std::vector<std::pair<const char*, std::vector<const char*>>> placed = {
        {"xml_mainwnd",
         {"btn_close",
          "btn_max",
          "btn_restore",
          "btn_min",
          "panel_setting",
          "panel_show",
          "text_sn",
          "text_id",
          "text_fid",
          "power_animateimg",
          "power_img",
          "text_power",
          "text_port",
          "text_status",
          "text_process",
          "read_file_process",
          "btn_contorl",
          "mclv_test",
          "col1",
          "col2",
          "col3",
          "col4",
          "col5",
          "col6",
          "txt_create_time",
          "txt_device_name",
          "txt_vendor_id",
          "txt_user_id",
          "txt_update_time",
          "btn_upload",
          "txt_update_staus"}},
        {"xml_messagebox",
         {"msgtitle", "msgicon", "img_icon_information", "img_icon_question", "img_icon_exclamation", "msgtext",
          "btnSwitch", "button1st", "button2nd", "button3rd"}},
        {"xml_selectwnd", {"selectWindow", "cbx_test", "btn_enter", "btn_dlg_close"}},
    };
    // Counts the ids in the table above, so the table itself cannot lose an entry unnoticed. The
    // main window lists 31, the message box 10 and the select window 4, which gives 45.
    size_t named = 0;
    for (const auto& [name, controls] : placed) {
        // Collects the names found anywhere in that layout. Each expected id is then looked up in
        // it by count.
        const auto present = uipackage::controlNames(layout(name));
        for (const char* c : controls)
            EXPECT_TRUE(present.count(c)) << c << " is missing from " << name;
        named += controls.size();
    }
    EXPECT_EQ(named, 44u + 1u) << "the 44 named ids and the select window's own name";
    // The row template also holds the status progress that every row needs.
    EXPECT_TRUE(uipackage::findNamed(layout("xml_mainwnd"), "process_update_status"));
}

TEST(ClientUires, MainLayoutWindowAttributesControlPlacesAndListColumns)
{
    // The window's own attributes sit on the root SOUI element of the layout.
    const pugi::xml_node soui = layout("xml_mainwnd").child("SOUI");
    const std::vector<std::pair<const char*, const char*>> window = {
        {"name", "mainWindow"}, {"title", "@string/title"}, {"bigIcon", "ICON_LOGO:32"}, {"smallIcon", "ICON_LOGO:16"},
        {"width", "1000"},      {"height", "700"},          {"margin", "20,1,1,1"},      {"resizable", "1"},
        {"wndType", "appMain"}, {"toolWindow", "1"},        {"translucent", "0"},
    };
    // A missing attribute reads as "", so the check fails, and the streamed name tells which
    // attribute it was.
    for (const auto& [attr, value] : window)
        EXPECT_STREQ(soui.attribute(attr).value(), value) << attr;
    EXPECT_STREQ(soui.child("root").attribute("skin").value(), "skin_bkimg");

    // One expected attribute value on one named control, kept as plain C strings so the table
    // below can be a fixed array.
    struct Attr {
        const char* control;
        const char* attr;
        const char* value;
    };
    const Attr attrs[] = {
        {"btn_close", "pos", "-45,10"},
        {"btn_close", "skin", "skin_close"},
        {"btn_max", "pos", "-83,10"},
        {"btn_restore", "pos", "-83,10"},
        {"btn_restore", "visible", "0"},
        {"btn_min", "pos", "-121,10"},
        {"btn_min", "skin", "skin_minimize"},
        {"panel_setting", "pos", "0,0,544,-0"},
        {"panel_show", "pos", "0,0,544,-0"},
        {"panel_show", "visible", "0"},
        {"power_animateimg", "pos", "65,83"},
        {"power_animateimg", "size", "40,18"},
        {"power_animateimg", "speed", "300"},
        {"power_animateimg", "autoStart", "0"},
        {"power_img", "skin", "skin_power"},
        {"text_process", "size", "100,36"},
        {"text_process", "font", "size:40"},
        {"read_file_process", "posSkin", "skin_progress_pos"},
        {"read_file_process", "max", "100"},
        {"btn_contorl", "size", "127,34"},
        {"btn_contorl", "skin", "skin_control_btn"},
        {"mclv_test", "pos", "0,158,-0,-0"},
        {"mclv_test", "headerHeight", "30"},
        {"txt_create_time", "pos", "[35,12"},
        // The whole upload time, centred in its column.
        {"txt_update_time", "pos", "0,0,-0,-0"},
        {"btn_upload", "pos", "45,8"},
        {"btn_upload", "size", "100,24"},
        {"btn_upload", "skin", "skin_button"},
        {"process_update_status", "max", "100"},
    };
    // The named control is searched for again in each row of the table. The control and attribute
    // names are streamed so a failure shows which pair differed.
    for (const Attr& a : attrs)
        EXPECT_STREQ(uipackage::findNamed(layout("xml_mainwnd"), a.control).attribute(a.attr).value(), a.value)
            << a.control << " " << a.attr;
    // name() is the element's tag, which gives the kind of control rather than its name attribute.
    EXPECT_STREQ(uipackage::findNamed(layout("xml_mainwnd"), "btn_upload").name(), "imgbtn");
    EXPECT_STREQ(uipackage::findNamed(layout("xml_mainwnd"), "power_animateimg").name(), "animateimg");

    const pugi::xml_node list = uipackage::findNamed(layout("xml_mainwnd"), "mclv_test");
    const std::vector<std::pair<const char*, int>> columns = {
        {"@string/mccol_1", 160}, {"@string/mccol_2", 180}, {"@string/mccol_3", 100},
        {"@string/mccol_4", 100}, {"@string/mccol_5", 160}, {"@string/mccol_6", 80},
    };
    // i walks the header items and the expected columns in step. With seven items, the ASSERT
    // stops the test at i = 6 before columns[6] is read. With five items, the check after the loop
    // fails on 5 against 6.
    size_t i = 0;
    for (pugi::xml_node item : list.child("headerstyle").child("items").children("item")) {
        ASSERT_LT(i, columns.size());
        EXPECT_STREQ(item.child_value(), columns[i].first);
        EXPECT_EQ(item.attribute("width").as_int(), columns[i].second);
        ++i;
    }
    EXPECT_EQ(i, columns.size());
    // The row height is set on the list's template element, not on the list itself.
    EXPECT_EQ(list.child("template").attribute("itemHeight").as_int(), 40);
}

TEST(ClientUires, TrayMenuAndMessageBox)
{
    const pugi::xml_node menu = package().xml("SMENU", "menu_tray")->child("menu");
    EXPECT_EQ(menu.attribute("itemHeight").as_int(), 26);
    EXPECT_EQ(menu.attribute("iconMargin").as_int(), 4);
    EXPECT_EQ(menu.attribute("textMargin").as_int(), 8);
    // Counts the menu's "item" children so that exactly one is allowed. A second entry would fail
    // the test even if the first one is correct.
    EXPECT_EQ(std::distance(menu.children("item").begin(), menu.children("item").end()), 1);
    EXPECT_EQ(menu.child("item").attribute("id").as_int(), 1);
    EXPECT_STREQ(menu.child("item").child_value(), "退出");

    const pugi::xml_node box = layout("xml_messagebox").child("SOUI");
    // The title is compared exactly as it is written in the layout.
    EXPECT_STREQ(box.attribute("title").value(), "mesagebox");
    EXPECT_STREQ(box.attribute("minsize").value(), "300,132");
    const std::vector<std::pair<const char*, const char*>> buttons = {
        {"ok", "确定"}, {"cancel", "取消"}, {"abort", "中止"},  {"retry", "重试"},
        {"yes", "是"},  {"no", "否"},       {"ignore", "忽略"},
    };
    // Every button text is read from attributes of a single buttonText element. The streamed key
    // tells which button differed.
    for (const auto& [button, text] : buttons)
        EXPECT_STREQ(box.child("buttonText").attribute(button).value(), text) << button;
    // find_node searches the whole box depth-first. An element without an id reads as 0 through
    // as_int, so only an element whose id is 2 can match.
    EXPECT_TRUE(box.find_node([](pugi::xml_node n) { return n.attribute("id").as_int() == 2; }))
        << "the close button of command id 2";
}

}  // namespace
