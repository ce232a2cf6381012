#pragma once
// The package's global UI definition ("uidef:xml_init"): the default font,
// the string, colour and skin tables and the style classes.

#include "ui/resources/skin.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace SOUI {

struct UiDefinition {
    QFont defaultFont;
    std::map<QString, QString> strings;
    std::map<QString, QColor> colors;
    std::map<QString, SkinPtr> skins;
    std::map<QString, std::vector<std::pair<QString, QString>>> styles;
};

// Reads a package resource by "type:name"; `where` gets its file for messages.
using ResourceReader = std::function<bool(const QString& typeName, std::string& data, QString& where)>;

// Merges the definition named `uidefName` into `def`. Returns an empty string
// on success, else the reason, naming the file and the element at fault.
QString LoadUiDefinition(const QString& uidefName, const ResourceReader& read, UiDefinition& def);

// The installed default face for a requested one: "微软雅黑" is not on Linux,
// so it is mapped onto the installed CJK font.
QFont MakeDefaultFont(const QString& face, int pixelSize);

}  // namespace SOUI
