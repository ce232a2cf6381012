/*
 * Reads the global UI definition XML through a reader the caller supplies and merges it into a
 * UiDefinition. Each top-level font, string, color, skin or style element is handled in turn, and
 * other tags are ignored. A table may hold its entries inline or name another resource with src,
 * which is loaded into a separate document. Loading stops at the first error and returns it as
 * text, and whatever was merged before that point stays in the definition.
 */
#include "ui/resources/ui_def.h"

#include "ui/resources/attr_parse.h"

#include <QFontDatabase>
#include <QImage>

#include <pugixml.hpp>

namespace SOUI {
namespace {

QString Attr(const pugi::xml_node& n, const char* name) { return QString::fromUtf8(n.attribute(name).value()); }

// Parses a resource as XML; on failure `error` names the file.
bool LoadXml(const QString& typeName, const ResourceReader& read, pugi::xml_document& doc, QString& where,
             QString& error)
{
    std::string data;
    // The reader fills where, so a later parse error can name the file. A missing resource is
    // reported by the name that was requested.
    if (!read(typeName, data, where)) {
        error = QString("resource \"%1\" not found").arg(typeName);
        return false;
    }
    const pugi::xml_parse_result r = doc.load_buffer(data.data(), data.size());
    if (!r) {
        error = QString("%1: malformed XML at offset %2: %3").arg(where).arg(r.offset).arg(r.description());
        return false;
    }
    return true;
}

// A table element may carry its own entries or point at a resource with src.
bool TableRoot(const pugi::xml_node& ref, const ResourceReader& read, pugi::xml_document& holder, pugi::xml_node& table,
               QString& where, QString& error)
{
    const QString src = Attr(ref, "src");
    if (src.isEmpty()) {
        table = ref;
        return true;
    }
    // holder owns the loaded document, so table stays valid only while the caller keeps holder.
    // where is switched to the src file.
    if (!LoadXml(src, read, holder, where, error))
        return false;
    table = holder.document_element();
    return true;
}

// Entries as <name value="..."/> or <item name="..." value="..."/>.
void ForEachEntry(const pugi::xml_node& table, const std::function<void(const QString&, const QString&)>& fn)
{
    // Text and comment nodes are skipped. An entry without a name attribute is keyed by its tag,
    // and one without a value attribute takes its text, so <title>Main</title> gives title=Main.
    for (pugi::xml_node e : table.children()) {
        if (e.type() != pugi::node_element)
            continue;
        const QString name = e.attribute("name") ? Attr(e, "name") : QString::fromUtf8(e.name());
        const QString value = e.attribute("value") ? Attr(e, "value") : QString::fromUtf8(e.child_value());
        fn(name, value);
    }
}

bool LoadSkins(const pugi::xml_node& table, const QString& where, const ResourceReader& read, UiDefinition& def,
               QString& error)
{
    for (pugi::xml_node e : table.children()) {
        if (e.type() != pugi::node_element)
            continue;
        const QString kind = QString::fromUtf8(e.name());
        const QString name = Attr(e, "name");
        // Any other element ends the whole load, not just this entry.
        if (kind != "imgframe" && kind != "imglist") {
            error = QString("%1: <%2 name=\"%3\">: unknown skin kind").arg(where, kind, name);
            return false;
        }
        std::string bytes;
        QString imgWhere;
        QImage img;
        // src is itself a "type:name" resource, read through the same reader as the XML.
        if (!read(Attr(e, "src"), bytes, imgWhere) ||
            !img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))) {
            error = QString("%1: <%2 name=\"%3\">: image \"%4\" missing or unreadable")
                        .arg(where, kind, name, Attr(e, "src"));
            return false;
        }
        const int states = ParseInt(Attr(e, "states")).value_or(1);
        const bool vertical = ParseBool(Attr(e, "vertical"));
        const bool tile = ParseBool(Attr(e, "tile"));
        if (kind == "imglist") {
            def.skins[name] = std::make_shared<SSkinImgList>(img, states, vertical, tile);
            continue;
        }
        // Later attributes override earlier ones. margin sets all four sides, margin-x and
        // margin-y then replace both sides of their axis, and left, top, right and bottom win
        // last; with margin-x 4 and right 6, left is 4 and right is 6.
        QMargins m = ParseMargins(Attr(e, "margin")).value_or(QMargins());
        if (auto x = ParseInt(Attr(e, "margin-x"))) {
            m.setLeft(*x);
            m.setRight(*x);
        }
        if (auto y = ParseInt(Attr(e, "margin-y"))) {
            m.setTop(*y);
            m.setBottom(*y);
        }
        if (auto v = ParseInt(Attr(e, "left")))
            m.setLeft(*v);
        if (auto v = ParseInt(Attr(e, "top")))
            m.setTop(*v);
        if (auto v = ParseInt(Attr(e, "right")))
            m.setRight(*v);
        if (auto v = ParseInt(Attr(e, "bottom")))
            m.setBottom(*v);
        // A skin name that is already present is replaced.
        def.skins[name] = std::make_shared<SSkinImgFrame>(img, states, vertical, tile, m);
    }
    return true;
}

}  // namespace

// The requested face goes first and the CJK faces follow as fallbacks, so Qt uses the first
// installed one. A size of zero or less becomes 15 pixels.
QFont MakeDefaultFont(const QString& face, int pixelSize)
{
    QFont f;
    QStringList families;
    if (!face.isEmpty())
        families << face;
    for (const char* fallback : {"Noto Sans CJK SC", "Noto Sans CJK", "Noto Serif CJK SC", "WenQuanYi Micro Hei"})
        families << QString::fromUtf8(fallback);
    f.setFamilies(families);
    f.setPixelSize(pixelSize > 0 ? pixelSize : 15);
    return f;
}

QString LoadUiDefinition(const QString& uidefName, const ResourceReader& read, UiDefinition& def)
{
    pugi::xml_document doc;
    QString where;
    QString error;
    if (!LoadXml(uidefName, read, doc, where, error))
        return error;
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node e : root.children()) {
        const std::string tag = e.name();
        if (tag == "font") {
            // A later font element replaces the default font. Without a size attribute it is 15
            // pixels.
            def.defaultFont = MakeDefaultFont(Attr(e, "face"), ParseInt(Attr(e, "size")).value_or(15));
            continue;
        }
        if (tag != "string" && tag != "color" && tag != "skin" && tag != "style")
            continue;
        pugi::xml_document holder;
        pugi::xml_node table;
        // Messages about entries of a src table name that file, while a failure to load the table
        // itself names the definition file and the tag.
        QString tableWhere = where;
        if (!TableRoot(e, read, holder, table, tableWhere, error))
            return QString("%1: <%2>: %3").arg(where, QString::fromStdString(tag), error);
        if (tag == "string") {
            ForEachEntry(table, [&](const QString& n, const QString& v) { def.strings[n] = v; });
        } else if (tag == "color") {
            bool ok = true;
            // Every readable colour is stored, but only the first unreadable one is reported,
            // after the whole table has been read.
            ForEachEntry(table, [&](const QString& n, const QString& v) {
                if (auto c = ParseColorLiteral(v))
                    def.colors[n] = *c;
                else if (ok) {
                    ok = false;
                    error = QString("%1: <%2>: colour \"%3\" unreadable").arg(tableWhere, n, v);
                }
            });
            if (!ok)
                return error;
        } else if (tag == "skin") {
            if (!LoadSkins(table, tableWhere, read, def, error))
                return error;
        } else {
            for (pugi::xml_node cls : table.children("class")) {
                // A class named again is cleared and refilled, so the last definition wins. The
                // name attribute itself is not stored.
                auto& attrs = def.styles[Attr(cls, "name")];
                attrs.clear();
                for (pugi::xml_attribute a : cls.attributes()) {
                    if (std::string(a.name()) != "name")
                        attrs.emplace_back(QString::fromUtf8(a.name()), QString::fromUtf8(a.value()));
                }
            }
        }
    }
    return QString();
}

}  // namespace SOUI
