#include "oss/oss_xml.h"

#include <apr_strings.h>
#include <mxml.h>

#include <memory>
#include <string>
#include <string_view>

namespace oss {
namespace {

struct TreeDeleter {
    void operator()(mxml_node_t *n) const { mxmlDelete(n); }
};

void quiet(const char *) {}

// The text of the first element name below parent, copied into pool; null
// when there is none or it is empty.
char *child_text(apr_pool_t *pool, mxml_node_t *parent, const char *name)
{
    mxml_node_t *node = mxmlFindElement(parent, parent, name, nullptr, nullptr, MXML_DESCEND_FIRST);
    if (node == nullptr) return nullptr;
    const char *text = mxmlGetOpaque(node);
    if (text == nullptr || *text == '\0') return nullptr;
    return apr_pstrdup(pool, text);
}

}  // namespace

bool parse_error_reply(apr_pool_t *pool, std::string_view body, aos_status_t *s)
{
    if (body.empty()) return false;
    std::string text(body);  // Mini-XML wants a terminated string
    mxmlSetErrorCallback(quiet);
    std::unique_ptr<mxml_node_t, TreeDeleter> tree(mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK));
    if (!tree) return false;
    // Without an XML declaration the loaded tree is the root element itself.
    mxml_node_t *error = tree.get();
    const char *root = mxmlGetElement(error);
    if (root == nullptr || std::string_view(root) != "Error")
        error = mxmlFindElement(tree.get(), tree.get(), "Error", nullptr, nullptr, MXML_DESCEND_FIRST);
    if (error == nullptr) return false;
    if (char *v = child_text(pool, error, "Code")) s->error_code = v;
    if (char *v = child_text(pool, error, "Message")) s->error_msg = v;
    if (char *v = child_text(pool, error, "RequestId")) s->req_id = v;
    return true;
}

}  // namespace oss
