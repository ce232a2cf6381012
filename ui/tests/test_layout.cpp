// Layouts of the test package in real (offscreen) Qt widgets: placement,
// lookup, visibility, texts, command events and faulty input.

#include "test_package.h"

#include "ui/souistd.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

using namespace SOUI;

namespace {

// A lookup that found nothing maps to an empty QRect, so the comparison fails with a message
// instead of crashing.
QRect RectOf(SWindow* w) { return w ? w->GetHostRect() : QRect(); }

// OnCommand and OnCmd are distinct member functions, so subscribing both counts as two handlers;
// each returns true, marking the event handled.
class Recorder {
public:
    bool OnCommand(EventArgs* e)
    {
        names.push_back(e->nameFrom);
        return true;
    }
    bool OnCmd(EventCmd* e)
    {
        names.push_back(e->nameFrom);
        return true;
    }
    std::vector<std::wstring> names;
};

class TestHost : public SHostWnd {
public:
    explicit TestHost(const wchar_t* layout) : SHostWnd(layout) {}
    // Records EVT_CMD events that carry a non-empty sender name and returns TRUE; every other
    // event returns FALSE. Commands reach this list only when no subscriber has handled them.
    BOOL _HandleEvent(EventArgs* e) override
    {
        if (e->GetID() == EVT_CMD && e->nameFrom && *e->nameFrom) {
            commands.push_back(e->nameFrom);
            return TRUE;
        }
        return FALSE;
    }
    std::vector<std::wstring> commands;
};

// ASSERT_NE returns from Click only, so the caller continues after a failed lookup.
void Click(SWindow* w)
{
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w->Widget(), Qt::LeftButton, {}, w->Widget()->rect().center());
}

}  // namespace

TEST(Layout, PosFormsInARealWindow)
{
    TestPackage pkg;
    ASSERT_TRUE(pkg.Loaded());
    // The "LAYOUT:" prefix is optional; the later tests pass the bare layout name.
    SHostWnd host(L"LAYOUT:xml_pos");
    ASSERT_NE(host.Create(nullptr), nullptr) << host.GetLoadError().toStdString();
    EXPECT_EQ(host.TopWidget()->size(), QSize(400, 300));
    EXPECT_EQ(host.TopWidget()->windowTitle(), QString("测试窗口"));
    // The rects are in host coordinates of the 400x300 window: "centre" is (400-100)/2 = 150 and
    // (300-50)/2 = 125, "far" is 400-110 = 290 and 300-60 = 240.
    const std::pair<const wchar_t*, QRect> cases[] = {
        {L"abs", QRect(10, 20, 100, 50)},        {L"far", QRect(290, 240, 100, 50)},
        {L"centre", QRect(150, 125, 100, 50)},   {L"after", QRect(255, 20, 30, 40)},
        {L"after_near", QRect(255, 60, 10, 10)}, {L"offset", QRect(160, 130, 80, 40)},
        {L"fill", QRect(0, 0, 400, 300)},        {L"margined", QRect(0, 100, 200, 100)},
        {L"inner", QRect(10, 105, 180, 90)},     {L"logo", QRect(300, 200, 32, 32)},
    };
    // A name that is not found gives an empty rect via RectOf, and the failure prints the name.
    for (const auto& [name, rect] : cases)
        EXPECT_EQ(RectOf(host.FindChildByName(name)), rect) << QString::fromWCharArray(name).toStdString();
}

TEST(Layout, OnlyClipClientCutsChildrenOff)
{
    TestPackage pkg;
    SHostWnd host(L"xml_pos");
    ASSERT_NE(host.Create(nullptr), nullptr);
    host.ShowWindow(SW_SHOW);
    SWindow* box = host.FindChildByName(L"box");
    SWindow* spill = host.FindChildByName(L"spill");
    SWindow* clipped = host.FindChildByName(L"clipped");
    EXPECT_EQ(RectOf(spill), QRect(50, 240, 40, 20));
    EXPECT_EQ(RectOf(clipped), QRect(200, 240, 40, 20));
    // The spilling text is drawn beyond its parent; the clipped window is not.
    EXPECT_EQ(spill->Widget()->parentWidget(), host.Widget());
    EXPECT_EQ(clipped->Widget()->parentWidget(), host.FindChildByName(L"clipbox")->Widget());
    EXPECT_TRUE(spill->Widget()->isVisible());
    box->SetVisible(FALSE);
    // Hiding box hides spill's widget, yet spill's own visible flag stays set, so showing box
    // again brings it back.
    EXPECT_FALSE(spill->Widget()->isVisible());
    EXPECT_TRUE(spill->IsVisible());
    box->SetVisible(TRUE);
    EXPECT_TRUE(spill->Widget()->isVisible());
    host.DestroyWindow();
}

TEST(Layout, ResizingPlacesChildrenAgain)
{
    TestPackage pkg;
    SHostWnd host(L"xml_pos");
    ASSERT_NE(host.Create(nullptr), nullptr);
    // Resizing before showing and handling events means the first layout is for 500x400: "far" is
    // 500-110 = 390 and 400-60 = 340, "centre" is (500-100)/2 = 200 and (400-50)/2 = 175.
    host.TopWidget()->resize(500, 400);
    QCoreApplication::processEvents();
    host.ShowWindow(SW_SHOW);
    // PumpUntil's result is not checked here; the EXPECT that follows checks the final rect.
    PumpUntil([&] { return RectOf(host.FindChildByName(L"far")) == QRect(390, 340, 100, 50); });
    EXPECT_EQ(RectOf(host.FindChildByName(L"far")), QRect(390, 340, 100, 50));
    EXPECT_EQ(RectOf(host.FindChildByName(L"centre")), QRect(200, 175, 100, 50));
    host.DestroyWindow();
}

TEST(Layout, FindByNameAndNamedId)
{
    TestPackage pkg;
    // Sorted by code unit: "btn_close" < "btn_go" < "label" < "panel_a".
    static const TNAMEDVALUE<int> ids[] = {
        {L"btn_close", 65536}, {L"btn_go", 65551}, {L"label", 65542}, {L"panel_a", 65540}};
    // TRUE declares the table sorted; the next test shows FALSE making an unsorted table searched
    // in full.
    pkg.App().InitXmlNamedID(ids, 4, TRUE);
    EXPECT_EQ(pkg.App().Str2ID(L"btn_go"), 65551);
    EXPECT_EQ(pkg.App().Str2ID(L"panel_a"), 65540);
    // A name absent from the table maps to 0.
    EXPECT_EQ(pkg.App().Str2ID(L"btn_contorl"), 0);
    SHostWnd host(L"LAYOUT:XML_CONTROLS");  // type and name ignore case
    ASSERT_NE(host.Create(nullptr), nullptr);
    SWindow* go = host.FindChildByName(L"btn_go");
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->GetID(), 65551);
    EXPECT_EQ(host.FindChildByID(65551), go);
    EXPECT_EQ(host.FindChildByID(65542), host.FindChildByName(L"label"));
    EXPECT_NE(host.FindChildByName2<SButton>(L"btn_go"), nullptr);
    // FindChildByName2 returns null when the control found is not of the requested class.
    EXPECT_EQ(host.FindChildByName2<SProgress>(L"btn_go"), nullptr);
    EXPECT_EQ(host.FindChildByName(L"no_such_control"), nullptr);
    EXPECT_EQ(host.FindChildByID(4242), nullptr);
    // The second argument limits the search depth; label is two levels below the host, so depth 1
    // misses it and depth 2 finds it.
    EXPECT_EQ(host.FindChildByName(L"label", 1), nullptr);  // two levels down
    EXPECT_NE(host.FindChildByName(L"label", 2), nullptr);
}

TEST(Layout, UnsortedNamedIdTableIsSearchedInFull)
{
    TestPackage pkg;
    static const TNAMEDVALUE<int> ids[] = {{L"zeta", 3}, {L"alpha", 1}, {L"mid", 2}};
    // "zeta" comes before "alpha" and "mid" here, yet both are found because FALSE marks the table
    // unsorted.
    pkg.App().InitXmlNamedID(ids, 3, FALSE);
    EXPECT_EQ(pkg.App().Str2ID(L"alpha"), 1);
    EXPECT_EQ(pkg.App().Str2ID(L"zeta"), 3);
}

TEST(Layout, VisibilityAndTexts)
{
    TestPackage pkg;
    SHostWnd host(L"xml_controls");
    ASSERT_NE(host.Create(nullptr), nullptr);
    host.ShowWindow(SW_SHOWNORMAL);
    SWindow* a = host.FindChildByName(L"panel_a");
    SWindow* b = host.FindChildByName(L"panel_b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->IsVisible());
    EXPECT_FALSE(b->IsVisible());
    EXPECT_FALSE(b->Widget()->isVisible());
    // SetAttribute returns S_OK for a known attribute with a valid value, E_FAIL for an invalid
    // value and S_FALSE for an unknown name, as the checks near the end show.
    EXPECT_EQ(a->SetAttribute(L"visible", L"0", FALSE), S_OK);
    EXPECT_EQ(b->SetAttribute(L"visible", L"1", FALSE), S_OK);
    EXPECT_FALSE(a->IsVisible());
    EXPECT_TRUE(b->IsVisible());
    EXPECT_TRUE(b->Widget()->isVisible());
    EXPECT_FALSE(host.FindChildByName(L"label")->IsVisible(TRUE));  // its panel is hidden
    b->SetVisible(FALSE);
    EXPECT_FALSE(b->Widget()->isVisible());

    SWindow* label = host.FindChildByName(L"label");
    EXPECT_EQ(label->GetWindowText(), SStringW(L"你好"));  // from the string table
    // The trailing space of the layout text is kept as written.
    EXPECT_EQ(host.FindChildByName(L"blank_end")->GetWindowText(), SStringW(L"结尾有空格 "));
    const int before = RectOf(label).width();
    label->SetWindowText(L"一段更长的文字");
    EXPECT_EQ(label->GetWindowText(), SStringW(L"一段更长的文字"));
    EXPECT_GT(RectOf(label).width(), before);  // a two-coordinate pos follows its text
    label->SetUserData(42);
    EXPECT_EQ(label->GetUserData(), 42u);

    auto* prog = host.FindChildByName2<SProgress>(L"prog");
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(prog->GetValue(), 5);
    prog->SetValue(57);
    EXPECT_EQ(prog->GetValue(), 57);
    // 150 is clamped to 100, the bar's top value.
    prog->SetValue(150);
    EXPECT_EQ(prog->GetValue(), 100);

    auto* anim = host.FindChildByName2<SAnimateImgWnd>(L"power_animateimg");
    ASSERT_NE(anim, nullptr);
    EXPECT_FALSE(anim->IsPlaying());
    anim->Start();
    // PumpUntil returns whether the condition came true while events were handled.
    EXPECT_TRUE(PumpUntil([&] { return anim->GetFrame() != 0; }));
    anim->Stop();
    EXPECT_EQ(host.FindChildByName2<SImageWnd>(L"power_img")->GetFrame(), 1);
    EXPECT_EQ(prog->SetAttribute(L"colorText", L"not-a-colour", FALSE), E_FAIL);
    EXPECT_EQ(prog->SetAttribute(L"whatever", L"1", FALSE), S_FALSE);
    host.DestroyWindow();
}

TEST(Layout, CommandEventsByNameAndSubscription)
{
    TestPackage pkg;
    TestHost host(L"xml_controls");
    ASSERT_NE(host.Create(nullptr), nullptr);
    host.ShowWindow(SW_SHOW);
    Click(host.FindChildByName(L"btn_close"));
    Click(host.FindChildByName(L"btn_go"));
    // Commands arrive in click order.
    EXPECT_EQ(host.commands, (std::vector<std::wstring>{L"btn_close", L"btn_go"}));

    // A subscriber that handles the event keeps it from the host; the same
    // handler subscribed twice runs once per click.
    Recorder rec;
    SWindow* same = host.FindChildByName(L"btn_same");
    same->GetEventSet()->subscribeEvent(EVT_CMD, Subscriber(&Recorder::OnCommand, &rec));
    same->GetEventSet()->subscribeEvent(EVT_CMD, Subscriber(&Recorder::OnCommand, &rec));
    // Subscribing the same object and member function twice leaves a single subscriber.
    EXPECT_EQ(same->GetEventSet()->SubscriberCount(EVT_CMD), 1u);
    Click(same);
    EXPECT_EQ(rec.names, (std::vector<std::wstring>{L"btn_same"}));
    // The host still has two commands, because rec handled the third click.
    EXPECT_EQ(host.commands.size(), 2u);
    Recorder other;
    same->SubscribeEvent(EVT_CMD, Subscriber(&Recorder::OnCommand, &other));
    same->SubscribeEvent(EVT_CMD, Subscriber(&Recorder::OnCmd, &other));  // another handler
    // This click reaches three handlers: rec's single subscription and other's two, so rec reaches
    // 2 names and other 2.
    Click(same);
    EXPECT_EQ(rec.names.size(), 2u);
    EXPECT_EQ(other.names.size(), 2u);
    // unsubscribeEvent returns true when the handler was subscribed; afterwards only OnCommand
    // runs for other, taking it from 2 to 3.
    EXPECT_TRUE(same->GetEventSet()->unsubscribeEvent(EVT_CMD, Subscriber(&Recorder::OnCmd, &other)));
    Click(same);
    EXPECT_EQ(other.names.size(), 3u);
    host.DestroyWindow();
}

// Each faulty layout must fail Create, and its error text must name both the file and the
// offending element or reason; an absent layout is named by its resource name.
TEST(Layout, FaultyLayoutsAreReportedWithFileAndElement)
{
    TestPackage pkg;
    const struct {
        const wchar_t* layout;
        const char* mustMention[2];
    } cases[] = {
        {L"xml_malformed", {"malformed.xml", "malformed XML"}},
        {L"xml_unknown_skin", {"unknown_skin.xml", "<img name=\"pic\">"}},
        {L"xml_unknown_class", {"unknown_class.xml", "<sliderbar name=\"slide\">"}},
        {L"xml_absent", {"LAYOUT:xml_absent", "not found"}},
    };
    for (const auto& c : cases) {
        SHostWnd host(c.layout);
        EXPECT_EQ(host.Create(nullptr), nullptr);
        for (const char* text : c.mustMention)
            EXPECT_TRUE(host.GetLoadError().contains(QString::fromUtf8(text)))
                << host.GetLoadError().toStdString() << " lacks " << text;
        // After a failed Create no child of the broken layout can be found.
        EXPECT_EQ(host.FindChildByName(L"pic"), nullptr);
    }
}

TEST(Layout, PackageAndUiDefinitionFailures)
{
    TestPackage pkg;
    IObjRef* obj = nullptr;
    ASSERT_TRUE(CreateResProvider(RES_FILE, &obj));
    CAutoRefPtr<IResProvider> missing;
    *(&missing) = static_cast<IResProvider*>(obj);
    EXPECT_FALSE(missing->Init(reinterpret_cast<WPARAM>(L"/nonexistent/uires"), 0));

    IObjRef* obj2 = nullptr;
    CreateResProvider(RES_FILE, &obj2);
    CAutoRefPtr<IResProvider> good;
    *(&good) = static_cast<IResProvider*>(obj2);
    // The folder string lives in a local so its c_str() stays valid during Init.
    const std::wstring folder = pkg.Folder().toStdWString();
    ASSERT_TRUE(good->Init(reinterpret_cast<WPARAM>(folder.c_str()), 0));
    EXPECT_TRUE(good->HasResource(L"img", L"PNG_LOGO"));
    EXPECT_FALSE(good->HasResource(L"img", L"png_none"));
    // A missing UI definition fails with "not found" in LastError; an unknown skin fails naming
    // that skin.
    EXPECT_FALSE(pkg.App().AddResProvider(good, L"uidef:xml_none"));
    EXPECT_TRUE(pkg.App().LastError().contains("not found"));
    EXPECT_FALSE(pkg.App().AddResProvider(good, L"uidef:xml_bad_skin"));
    EXPECT_TRUE(pkg.App().LastError().contains("skin_lost")) << pkg.App().LastError().toStdString();
    // The tables loaded before stay usable.
    EXPECT_TRUE(pkg.App().UiDef().skins.count("skin_btn"));
    // LoadIcon returns an icon the caller frees with DestroyIcon; an unknown name gives null.
    HICON icon = pkg.App().LoadIcon(L"ICON_LOGO", 16);
    ASSERT_NE(icon, nullptr);
    DestroyIcon(icon);
    EXPECT_EQ(pkg.App().LoadIcon(L"ICON_NONE", 16), nullptr);
}
