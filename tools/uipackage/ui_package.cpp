/*
 * Loads a UI resource package from its index and checks it for integrity problems. The Package
 * constructor reads uires.idx, validates each entry's name and path, opens its file and parses
 * every non-picture resource as XML. It collects problems as text instead of stopping at the first
 * one. Lookups by type and name are case-insensitive linear scans over the entries. The Checker
 * runs in a fixed order: pictures, then each UIDEF, which fills the string and colour tables, skin
 * names and style classes, and last the layouts and menus, whose references are tested against
 * those sets.
 */
#include "tools/uipackage/ui_package.h"

#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>

namespace uipackage {
namespace {

std::string lower(std::string s)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size test comes first so that the subtraction cannot wrap below zero.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isPicture(const std::string& type)
{
    const std::string t = lower(type);
    // Only these two types skip XML parsing in the Package constructor.
    return t == "img" || t == "icon";
}

// A path of the index must stay inside the package and use "/".
bool isSafeRelativePath(const std::string& path)
{
    // Backslashes and colons are rejected outright, which also excludes drive letters and Qt
    // resource prefixes.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
        path.find(':') != std::string::npos)
        return false;
    size_t start = 0;
    // Using `<=` lets a trailing "/" produce one final empty part, so "a/b/" fails like "a//b".
    // For "a/b", the parts are "a" (end 1) and "b" (end 3); then start becomes 4 and the loop
    // ends.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Visits element descendants depth-first in document order, parent before children, but not `node`
// itself.
void walk(const pugi::xml_node& node, const std::function<void(const pugi::xml_node&)>& visit)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        visit(child);
        walk(child, visit);
    }
}

// "type:name" of a reference inside the package, e.g. "values:skin".
bool splitReference(const std::string& ref, std::string& type, std::string& name)
{
    // The split is at the first colon, so "values:a:b" gives name "a:b". An empty type or name is
    // rejected.
    const size_t colon = ref.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == ref.size())
        return false;
    type = ref.substr(0, colon);
    name = ref.substr(colon + 1);
    return true;
}

// Holds a reference to the package, so it must not outlive it.
class Checker {
public:
    explicit Checker(const Package& package) : m_package(package) {}

    std::vector<std::string> run()
    {
        // Starts from the constructor's problems, so one list carries both reading and checking
        // failures.
        m_problems = m_package.problems();
        checkPictures();
        const auto uidefs = m_package.names("UIDEF");
        if (uidefs.empty())
            fail("the index has no UIDEF");
        // Must run before the layout and menu loops, which read the tables and sets it fills. With
        // several UIDEFs, the last string and colour tables replace earlier ones, while skins and
        // classes accumulate.
        for (const std::string& uidef : uidefs)
            checkUidef(uidef);
        for (const std::string& layout : m_package.names("LAYOUT"))
            checkReferences("LAYOUT:" + layout, m_package.xml("LAYOUT", layout), "SOUI");
        for (const std::string& menu : m_package.names("SMENU"))
            checkReferences("SMENU:" + menu, m_package.xml("SMENU", menu), "menu");
        return m_problems;
    }

private:
    void fail(const std::string& what) { m_problems.push_back(what); }

    void checkPictures()
    {
        for (const std::string type : {"IMG", "ICON"})
            for (const std::string& name : m_package.names(type)) {
                QImageReader reader(m_package.path(type, name));
                // An unreadable file gives an empty size, and a file that has a header but cannot
                // be decoded gives a null image; either one fails.
                if (reader.size().isEmpty() || reader.read().isNull())
                    fail(type + ":" + name + ": not a readable image");
            }
    }

    void checkUidef(const std::string& uidef)
    {
        const pugi::xml_document* doc = m_package.xml("UIDEF", uidef);
        // A null document means its parse failure is already among the problems.
        if (!doc)
            return;
        const std::string where = "UIDEF:" + uidef;
        const pugi::xml_node root = doc->child("UIDEF");
        if (!root) {
            fail(where + ": root element is not UIDEF");
            return;
        }
        const pugi::xml_node font = root.child("font");
        // A missing font element yields missing attributes, and as_int gives 0, so the test fails.
        if (!font.attribute("face") || font.attribute("size").as_int() <= 0)
            fail(where + ": no default font with face and size");
        for (const char* kind : {"string", "skin", "color"}) {
            std::string type, name;
            const std::string src = root.child(kind).attribute("src").value();
            // A missing src attribute reads as "" and fails splitReference. The type is compared
            // in lower case, since the lookup ignores case.
            if (!splitReference(src, type, name) || lower(type) != "values" || !m_package.xml(type, name)) {
                fail(where + ": the " + kind + " table \"" + src + "\" is not a values resource of the index");
                continue;
            }
            if (std::string(kind) == "string")
                m_strings = m_package.table(name);
            else if (std::string(kind) == "color")
                m_colors = m_package.table(name);
            else
                checkSkins(name);
        }
        for (pugi::xml_node c : root.child("style").children("class"))
            m_classes.insert(c.attribute("name").value());
    }

    void checkSkins(const std::string& table)
    {
        const pugi::xml_node root = m_package.xml("values", table)->child("skin");
        const std::string where = "values:" + table;
        if (!root) {
            fail(where + ": root element is not skin");
            return;
        }
        for (pugi::xml_node skin : root.children()) {
            if (skin.type() != pugi::node_element)
                continue;
            const std::string name = skin.attribute("name").value();
            const std::string at = where + ": skin \"" + name + "\"";
            // A repeated name is reported, but its image and margins are still checked.
            if (name.empty() || !m_skins.insert(name).second)
                fail(at + ": missing or repeated name");
            std::string type, image;
            if (!splitReference(skin.attribute("src").value(), type, image) || lower(type) != "img" ||
                m_package.path("IMG", image).isEmpty()) {
                fail(at + ": src \"" + skin.attribute("src").value() + "\" is not an image of the index");
                continue;
            }
            // A missing states attribute counts as one frame. The `states < 1` test precedes the
            // modulo to avoid dividing by zero. For example, width 100 with 4 states gives
            // 25-pixel frames, while 3 states fails because 100 % 3 is 1.
            const int states = skin.attribute("states").as_int(1);
            const QSize size = QImageReader(m_package.path("IMG", image)).size();
            if (states < 1 || size.width() % states != 0) {
                fail(at + ": image width " + std::to_string(size.width()) + " is not a multiple of " +
                     std::to_string(states) + " states");
                continue;
            }
            checkMargins(at, skin, size.width() / states, size.height());
        }
    }

    // Nine-patch margins, in any of the framework's spellings, must leave a
    // middle in every frame.
    void checkMargins(const std::string& at, const pugi::xml_node& skin, int width, int height)
    {
        int m[4] = {0, 0, 0, 0};  // left, top, right, bottom
        // If sscanf reads only some fields, the fields it filled keep their values.
        if (const auto margin = skin.attribute("margin");
            margin && std::sscanf(margin.value(), "%d,%d,%d,%d", &m[0], &m[1], &m[2], &m[3]) != 4)
            fail(at + ": margin \"" + margin.value() + "\" is not left,top,right,bottom");
        // Later spellings override earlier ones: margin, then margin-x and margin-y, then each
        // side. For margin="2,3,2,3", margin-x="4" and left="1", the result is {1,3,4,3}.
        if (const auto x = skin.attribute("margin-x"))
            m[0] = m[2] = x.as_int();
        if (const auto y = skin.attribute("margin-y"))
            m[1] = m[3] = y.as_int();
        const char* sides[4] = {"left", "top", "right", "bottom"};
        for (int i = 0; i < 4; ++i)
            m[i] = skin.attribute(sides[i]).as_int(m[i]);
        // Opposite margins must sum to strictly less than the frame, so a 10-pixel frame allows at
        // most 9.
        if (*std::min_element(m, m + 4) < 0 || m[0] + m[2] >= width || m[1] + m[3] >= height)
            fail(at + ": margins leave no middle in a frame of " + std::to_string(width) + "x" +
                 std::to_string(height));
    }

    void checkReference(const std::string& at, const std::string& value)
    {
        // rfind at position 0 is a prefix test; 8 and 7 are the lengths of "@string/" and
        // "@color/".
        if (value.rfind("@string/", 0) == 0 && !m_strings.count(value.substr(8)))
            fail(at + ": \"" + value + "\" is not in the string table");
        if (value.rfind("@color/", 0) == 0 && !m_colors.count(value.substr(7)))
            fail(at + ": \"" + value + "\" is not in the colour table");
    }

    void checkReferences(const std::string& where, const pugi::xml_document* doc, const char* rootName)
    {
        if (!doc)
            return;
        if (!doc->child(rootName)) {
            fail(where + ": root element is not " + rootName);
            return;
        }
        // The walk starts at the document, so the root element and its text are checked too.
        walk(*doc, [&](const pugi::xml_node& node) {
            const std::string at = where + ": <" + node.name() + ">";
            // Text content is checked as well as attributes, so "@string/x" inside an element must
            // also resolve.
            checkReference(at, node.child_value());
            for (pugi::xml_attribute a : node.attributes()) {
                const std::string attr = lower(a.name());
                const std::string value = a.value();
                checkReference(at, value);
                // Attribute names ignore case, but skin values must match the table's names
                // exactly.
                if ((attr == "skin" || endsWith(attr, "skin")) && !m_skins.count(value))
                    fail(at + ": " + a.name() + " \"" + value + "\" is not in the skin table");
                if (attr == "class" && !m_classes.count(value))
                    fail(at + ": class \"" + value + "\" is not a style class");
                if (attr == "bigicon" || attr == "smallicon") {
                    // The icon name is the text before any colon, so "ico_app:32" looks up
                    // "ico_app". Without a colon, npos keeps the whole value.
                    const std::string icon = value.substr(0, value.find(':'));
                    if (m_package.path("ICON", icon).isEmpty())
                        fail(at + ": icon \"" + value + "\" is not an icon of the index");
                }
            }
        });
    }

    const Package& m_package;
    std::vector<std::string> m_problems;
    // Key to value as read by Package::table. Empty until a UIDEF supplies valid tables.
    std::map<std::string, std::string> m_strings, m_colors;
    std::set<std::string> m_skins, m_classes;
};

}  // namespace

// Problems are collected rather than thrown. An unreadable or malformed index leaves the package
// with no entries and one problem.
Package::Package(const QString& root) : m_root(root)
{
    QFile index(root + "/uires.idx");
    if (!index.open(QIODevice::ReadOnly)) {
        m_problems.push_back("no index uires.idx below " + root.toStdString());
        return;
    }
    const QByteArray indexText = index.readAll();
    pugi::xml_document indexDoc;
    if (!indexDoc.load_buffer(indexText.constData(), indexText.size())) {
        m_problems.push_back("uires.idx is not well-formed XML");
        return;
    }
    for (pugi::xml_node type : indexDoc.child("resource").children()) {
        for (pugi::xml_node file : type.children("file")) {
            Entry e{type.name(), file.attribute("name").value(), {}, {}};
            const std::string where = e.type + ":" + e.name;
            const std::string relative = file.attribute("path").value();
            // find scans only the entries accepted so far, so the second of two names differing
            // only in case is the one rejected.
            if (e.name.empty() || find(e.type, e.name)) {
                m_problems.push_back(where + ": missing or repeated name in the index");
                continue;
            }
            if (!isSafeRelativePath(relative)) {
                m_problems.push_back(where + ": path \"" + relative + "\" is not a relative path with \"/\"");
                continue;
            }
            e.path = root + "/" + QString::fromStdString(relative);
            QFile f(e.path);
            if (!f.open(QIODevice::ReadOnly)) {
                m_problems.push_back(where + ": file \"" + relative + "\" does not exist");
                continue;
            }
            // An entry whose XML fails to parse is still kept, with a null document. names() lists
            // it, but xml() returns null.
            if (!isPicture(e.type)) {
                const QByteArray text = f.readAll();
                e.xml = std::make_shared<pugi::xml_document>();
                const pugi::xml_parse_result r = e.xml->load_buffer(text.constData(), text.size());
                if (!r) {
                    m_problems.push_back(where + ": malformed XML at offset " + std::to_string(r.offset) + ": " +
                                         r.description());
                    e.xml.reset();
                }
            }
            m_entries.push_back(std::move(e));
        }
    }
}

const Package::Entry* Package::find(const std::string& type, const std::string& name) const
{
    // Linear and case-insensitive; the first match in index order wins, and duplicates never
    // enter.
    const std::string t = lower(type), n = lower(name);
    for (const Entry& e : m_entries)
        if (lower(e.type) == t && lower(e.name) == n)
            return &e;
    return nullptr;
}

std::vector<std::string> Package::names(const std::string& type) const
{
    std::vector<std::string> out;
    // Keeps index order and the index's spelling.
    for (const Entry& e : m_entries)
        if (lower(e.type) == lower(type))
            out.push_back(e.name);
    return out;
}

QString Package::path(const std::string& type, const std::string& name) const
{
    const Entry* e = find(type, name);
    return e ? e->path : QString();
}

const pugi::xml_document* Package::xml(const std::string& type, const std::string& name) const
{
    const Entry* e = find(type, name);
    return e ? e->xml.get() : nullptr;
}

const pugi::xml_document& Package::layout(const std::string& name) const
{
    // The static document lives for the whole program, so the returned reference never dangles.
    static const pugi::xml_document empty;
    const pugi::xml_document* doc = xml("LAYOUT", name);
    return doc ? *doc : empty;
}

std::map<std::string, std::string> Package::table(const std::string& name) const
{
    std::map<std::string, std::string> out;
    // Only element children of the root count. A repeated element name keeps its last value, and a
    // missing value attribute gives "".
    if (const pugi::xml_document* doc = xml("values", name))
        for (pugi::xml_node item : doc->document_element().children())
            if (item.type() == pugi::node_element)
                out[item.name()] = item.attribute("value").value();
    return out;
}

// A fresh Checker each call, so repeated checks never share tables.
std::vector<std::string> checkIntegrity(const Package& package) { return Checker(package).run(); }

std::string describeSkin(const pugi::xml_node& skin)
{
    std::string out = std::string(skin.name()) + " " + skin.attribute("src").value();
    // Attributes appear in this fixed order and only when present; an absent one adds nothing.
    for (const char* a : {"states", "margin", "margin-x", "margin-y", "left", "top", "right", "bottom"})
        if (const auto attr = skin.attribute(a))
            out += " " + std::string(a) + "=" + attr.value();
    return out;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    // Every line, including the last, ends with a newline. An empty list gives "".
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

std::set<std::string> controlNames(const pugi::xml_document& doc)
{
    std::set<std::string> out;
    // A set, so repeated names collapse into one. An empty name attribute adds "".
    walk(doc, [&](const pugi::xml_node& node) {
        if (const auto a = node.attribute("name"))
            out.insert(a.value());
    });
    return out;
}

pugi::xml_node findNamed(const pugi::xml_document& doc, const std::string& name)
{
    // Searches every descendant node in document order. A missing attribute reads as "", so an
    // empty `name` matches the first node without one.
    return doc.find_node([&](const pugi::xml_node& n) { return name == n.attribute("name").value(); });
}

}  // namespace uipackage
