// The updater's UI package as compiled into the program (":/uires"): sound
// on its own, and holding what its windows rely on.
#include "tools/uipackage/ui_package.h"

#include <gtest/gtest.h>

#include <QImageReader>

#include <set>
#include <string>
#include <vector>

namespace {

using uipackage::Package;

// The package is loaded from the Qt resource the first time it is needed and is then shared by
// every test here.
const Package& package()
{
    static const Package p(QStringLiteral(":/uires"));
    return p;
}

// Shorthand for a parsed layout of the package, looked up by its resource name.
const pugi::xml_document& layout(const char* name) { return package().layout(name); }

TEST(UpdaterRes, CompiledInPackageIsSound)
{
    // Integrity problems are printed one per line on failure; the package must also hold exactly
    // the two layouts and an ICON_LOGO icon.
    const auto problems = uipackage::checkIntegrity(package());
    EXPECT_TRUE(problems.empty()) << uipackage::joinLines(problems);
    const auto layouts = package().names("LAYOUT");
    EXPECT_EQ(std::set<std::string>(layouts.begin(), layouts.end()),
              (std::set<std::string>{"xml_mainwnd", "xml_msgboxwnd"}));
    EXPECT_FALSE(package().path("ICON", "ICON_LOGO").isEmpty());
}

TEST(UpdaterRes, TablesAndImageSizes)
{
    // The string and color tables must match exactly, so an added or removed entry fails the test
    // just as a changed value does.
    EXPECT_EQ(package().table("string"), (std::map<std::string, std::string>{{"title", ""}, {"ver", "1.0"}}));
    EXPECT_EQ(package().table("color"), (std::map<std::string, std::string>{{"red", "rgb(255,0,0)"},
                                                                            {"green", "rgb(0,255,0)"},
                                                                            {"blue", "rgb(0,0,255)"},
                                                                            {"white", "rgb(255,255,255)"},
                                                                            {"gray", "#808080"}}));

    // skin -> its description and the size of its image
    const std::map<std::string, std::string> skins = {
        {"skin_progress_pos", "imgframe img:png_progress_frontground 4x574"},
        {"skin_progress_background", "imgframe img:png_progress_background 3x550"},
        {"skin_shadow", "imgframe img:png_shadow left=5 top=3 right=5 bottom=7 210x143"},
        {"skin_button", "imglist img:png_button states=3 348x40"},
        {"skin_close", "imglist img:png_close states=3 84x28"},
        {"skin_separate", "imglist img:png_separate 1x193"},
        {"skin_bkimg", "imglist img:png_background 600x320"},
        {"skin_login", "imglist img:png_logo 249x90"},
        {"skin_success", "imglist img:png_success 36x36"},
        {"skin_warning", "imglist img:png_warning 40x40"},
    };
    std::map<std::string, std::string> got;
    // Each skin is described by the package's own describer, and its image size is added after it;
    // "img:png_close" loses its first four characters to become "png_close", and that image under
    // IMG supplies the width and height.
    for (pugi::xml_node skin : package().xml("values", "skin")->child("skin").children()) {
        const std::string image = std::string(skin.attribute("src").value()).substr(4);
        // QImageReader reads the size from the image header; an image it cannot read shows up as
        // -1x-1 in the map.
        const QSize size = QImageReader(package().path("IMG", image)).size();
        got[skin.attribute("name").value()] =
            uipackage::describeSkin(skin) + " " + std::to_string(size.width()) + "x" + std::to_string(size.height());
    }
    // Comparing whole maps reports a missing, extra or changed skin, or a resized image, in a
    // single failure message.
    EXPECT_EQ(got, skins);
}

// The named-id table of the updater, but for its start marker `_name_start`.
TEST(UpdaterRes, EveryNamedControlIsPlaced)
{
    // These are the names from the named-id table, split by the layout that places them;
    // "btn_enter" appears in both layouts.
    const std::vector<std::pair<const char*, std::vector<const char*>>> placed = {
        {"xml_mainwnd",
         {"btn_after", "btn_close", "btn_enter", "btn_update", "panel_check", "panel_success", "panel_update",
          "text_update_content", "text_update_readme", "text_update_success", "text_update_title", "text_version",
          "update_process"}},
        {"xml_msgboxwnd", {"msgtext", "btn_enter"}},
    };
    // This test checks only that the names are present; the attribute test below checks where some
    // of them sit and what they say.
    for (const auto& [name, controls] : placed) {
        const auto present = uipackage::controlNames(layout(name));
        // Each missing control is reported on its own, together with the layout's name, and the
        // loop goes on.
        for (const char* c : controls)
            EXPECT_TRUE(present.count(c)) << c << " is missing from " << name;
    }
}

// Controls with the texts and attributes that the window code and the user
// see; a blank at the end or the start of a text is part of it.
TEST(UpdaterRes, BothWindowsControlTextsPlacesAndCloseButtons)
{
    struct Attr {
        const char* layout;
        const char* control;
        const char* attr;
        const char* value;
    };
    // Values are compared as exact strings, as the layout writes them, with no parsing of
    // positions or sizes.
    const Attr attrs[] = {
        {"xml_mainwnd", "mainWindow", "width", "600"},
        {"xml_mainwnd", "mainWindow", "height", "450"},
        {"xml_mainwnd", "mainWindow", "margin", "20,5,5,5"},
        {"xml_mainwnd", "mainWindow", "wndType", "appMain"},
        {"xml_mainwnd", "mainWindow", "title", "@string/title"},
        {"xml_mainwnd", "panel_check", "visible", "1"},
        {"xml_mainwnd", "panel_update", "visible", "0"},
        {"xml_mainwnd", "panel_success", "visible", "0"},
        {"xml_mainwnd", "text_version", "pos", "[10,20"},
        {"xml_mainwnd", "text_version", "", " V1374"},
        {"xml_mainwnd", "text_update_readme", "multiLines", "1"},
        {"xml_mainwnd", "btn_after", "pos", "-320,-50"},
        {"xml_mainwnd", "btn_after", "", "以后再说"},
        {"xml_mainwnd", "btn_update", "pos", "-160,-50"},
        {"xml_mainwnd", "btn_update", "", "立即升级"},
        {"xml_mainwnd", "btn_update", "skin", "skin_button"},
        {"xml_mainwnd", "text_update_title", "", "Sarvik正在更新中"},
        {"xml_mainwnd", "text_update_content", "", "正在努力安装 "},
        {"xml_mainwnd", "update_process", "pos", "30,|-8,-30,|8"},
        {"xml_mainwnd", "update_process", "bkgndSkin", "skin_separate"},
        {"xml_mainwnd", "update_process", "max", "100"},
        {"xml_mainwnd", "text_update_success", "", "更新完成"},
        {"xml_mainwnd", "btn_enter", "", "立即体验"},
        {"xml_mainwnd", "btn_enter", "size", "220,50"},
        {"xml_msgboxwnd", "msgboxWindow", "width", "366"},
        {"xml_msgboxwnd", "msgboxWindow", "height", "204"},
        {"xml_msgboxwnd", "msgtext", "", "当前进程正在运行，请退出后执行更新"},
        {"xml_msgboxwnd", "msgtext", "maxWidth", "300"},
        {"xml_msgboxwnd", "btn_enter", "", "确定"},
        {"xml_msgboxwnd", "btn_enter", "pos", "|-50,50,|50,80"},
    };
    // Failures name the layout, the control and the attribute, because the same control name, such
    // as "btn_enter", occurs in both layouts.
    for (const Attr& a : attrs) {
        const pugi::xml_node node = uipackage::findNamed(layout(a.layout), a.control);
        // An empty attribute name selects the node's text content instead, so " V1374" must keep
        // its leading blank and "正在努力安装 " its trailing one.
        EXPECT_STREQ(*a.attr ? node.attribute(a.attr).value() : node.child_value(), a.value)
            << a.layout << " " << a.control << " " << a.attr;
    }
    // Every panel has its own close button; the layout has no other window buttons.
    EXPECT_EQ(layout("xml_mainwnd").select_nodes("//imgbtn[@name='btn_close']").size(), 3u);
    EXPECT_EQ(layout("xml_mainwnd").select_nodes("//imgbtn").size(), 3u);
    EXPECT_EQ(layout("xml_mainwnd").select_nodes("//caption/text").size(), 3u);
    // The notice box's root draws the shadow skin, whose margins are checked in the skin table
    // above.
    const pugi::xml_node skinRoot = layout("xml_msgboxwnd").child("SOUI").child("root");
    EXPECT_STREQ(skinRoot.attribute("skin").value(), "skin_shadow");
}

}  // namespace
