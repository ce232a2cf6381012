#pragma once
// What layout loading needs from the running application: the merged UI
// definition, the named-ID table and the resource packages. Without an
// application these give an empty definition, no ids and no resources.

#include "ui/resources/ui_def.h"

#include <QString>

#include <string>

namespace SOUI {

const UiDefinition& CurrentUiDef();
// 0 when the name is not in the table.
int LookupNamedId(const QString& name);
bool ReadPackageResource(const QString& typeName, std::string& data, QString& where);

// Resolves "@string/x" and "@color/x" references; other text is returned as is.
QString ResolveStringRef(const QString& text);

}  // namespace SOUI

#include <QColor>
#include <optional>
namespace SOUI {
// The skin of that name; false, with the reason in error, when there is none.
bool FindSkin(const QString& name, SkinPtr& into, QString& error);

// "@color/name" from the colour table, or a colour literal.
std::optional<QColor> ResolveColor(const QString& text);
}  // namespace SOUI
