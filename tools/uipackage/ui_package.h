#pragma once

// Reads a UI package (the index uires.idx and the files it names) for tests
// that check the package on its own, without the UI layer.

#include <QString>

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace uipackage {

// A package below a root that Qt's file layer opens: a folder, or a resource
// root such as ":/uires". Resources are addressed by type and name, matched
// without regard to case ("LAYOUT:XML_MAINWND" is "layout:xml_mainwnd").
class Package {
public:
    explicit Package(const QString& root);

    // Problems met while reading the index and parsing its XML files.
    const std::vector<std::string>& problems() const { return m_problems; }

    // Names of the resources of one type, as the index spells them.
    std::vector<std::string> names(const std::string& type) const;

    // Path of a resource below the root; empty when the index has no entry.
    QString path(const std::string& type, const std::string& name) const;

    // The parsed document of an XML resource; null when missing or malformed.
    const pugi::xml_document* xml(const std::string& type, const std::string& name) const;

    // A layout's document; an empty document when the layout is missing or
    // malformed (checkIntegrity names the reason).
    const pugi::xml_document& layout(const std::string& name) const;

    // A table of "values" ("string", "color"): element name -> its value attribute.
    std::map<std::string, std::string> table(const std::string& name) const;

private:
    struct Entry {
        std::string type;
        std::string name;
        QString path;
        std::shared_ptr<pugi::xml_document> xml;
    };
    const Entry* find(const std::string& type, const std::string& name) const;

    QString m_root;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_problems;
};

// Every integrity problem of the package, one line each; empty when sound:
// the index and its files, well-formed XML, the UI definition's tables, the
// skins and their images (width a multiple of the states, margins inside a
// frame), and every reference of the layouts and menus to a string, colour,
// skin, style class or icon.
std::vector<std::string> checkIntegrity(const Package& package);

// A skin of a skin table as one line: kind, image, then the states and
// margins that it sets, e.g. "imgframe img:png_x states=4 margin-x=2 margin-y=2".
std::string describeSkin(const pugi::xml_node& skin);

// The problems as one text, a line each.
std::string joinLines(const std::vector<std::string>& lines);

// Every `name` attribute in a document.
std::set<std::string> controlNames(const pugi::xml_document& doc);

// The first element whose `name` attribute is `name`; empty when none.
pugi::xml_node findNamed(const pugi::xml_document& doc, const std::string& name);

}  // namespace uipackage
