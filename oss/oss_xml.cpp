#include "oss/oss_xml.h"

#include <apr_strings.h>
#include <mxml.h>

#include <memory>
#include <string>
#include <string_view>

namespace oss {
namespace {

struct TreeDeleter {
    void operator()(mxml_node_t* n) const { mxmlDelete(n); }
};

void quiet(const char*) {}

// The text of the first element name below parent, copied into pool; null
// when there is none or it is empty.
char* child_text(apr_pool_t* pool, mxml_node_t* parent, const char* name)
{
    mxml_node_t* node = mxmlFindElement(parent, parent, name, nullptr, nullptr, MXML_DESCEND_FIRST);
    if (node == nullptr)
        return nullptr;
    const char* text = mxmlGetOpaque(node);
    if (text == nullptr || *text == '\0')
        return nullptr;
    return apr_pstrdup(pool, text);
}

}  // namespace

bool parse_error_reply(apr_pool_t* pool, std::string_view body, aos_status_t* s)
{
    if (body.empty())
        return false;
    // Bytes 0xFE and 0xFF never occur in UTF-8. Mini-XML takes a pair of them
    // anywhere as a UTF-16 byte-order mark, switches to reading two bytes at
    // a time and then runs past the end of the text.
    if (body.find_first_of("\xFE\xFF") != std::string_view::npos)
        return false;
    std::string text(body);  // Mini-XML wants a terminated string
    mxmlSetErrorCallback(quiet);
    // Everything parsed hangs below one owned top node, so that stray
    // siblings of a malformed reply are freed with it.
    std::unique_ptr<mxml_node_t, TreeDeleter> top(mxmlNewElement(MXML_NO_PARENT, "reply"));
    if (!top || mxmlLoadString(top.get(), text.c_str(), MXML_OPAQUE_CALLBACK) == nullptr)
        return false;
    // The declaration <?xml ...?>, when present, holds the rest as its children.
    mxml_node_t* error = mxmlFindElement(top.get(), top.get(), "Error", nullptr, nullptr, MXML_DESCEND_FIRST);
    if (error == nullptr) {
        mxml_node_t* decl = mxmlGetFirstChild(top.get());
        const char* name = mxmlGetElement(decl);
        if (name != nullptr && std::string_view(name).substr(0, 4) == "?xml")
            error = mxmlFindElement(decl, decl, "Error", nullptr, nullptr, MXML_DESCEND_FIRST);
    }
    if (error == nullptr)
        return false;
    if (char* v = child_text(pool, error, "Code"))
        s->error_code = v;
    if (char* v = child_text(pool, error, "Message"))
        s->error_msg = v;
    if (char* v = child_text(pool, error, "RequestId"))
        s->req_id = v;
    return true;
}

}  // namespace oss
