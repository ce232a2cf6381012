#include "updater/app_config.h"

#include <sys/stat.h>

#include <utility>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "updater/replacing_file.h"

CAppConfig::CAppConfig() : CAppConfig(WideToUtf8(GetModulePath(false) + L"config.xml")) {}

CAppConfig::CAppConfig(std::string path) : m_path(std::move(path)) { Load(); }

bool CAppConfig::Load()
{
    // Only a regular file is read: a folder would be taken for a file of
    // endless size, a named pipe would wait for a writer.
    struct stat st {};
    if (stat(m_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        m_doc.reset();
        m_loadStatus = pugi::status_io_error;
        return false;
    }
    const pugi::xml_parse_result result = m_doc.load_file(m_path.c_str(), pugi::parse_full, pugi::encoding_auto);
    m_loadStatus = result.status;
    return static_cast<bool>(result);
}

std::wstring CAppConfig::GetVersion() const { return Utf8ToWide(m_doc.child("config").child_value("version")); }

int CAppConfig::SetVersion(const std::wstring& version)
{
    if (m_loadStatus != pugi::status_ok && m_loadStatus != pugi::status_file_not_found)
        return -1;
    const pugi::xml_node node = m_doc.child("config").child("version");
    node.last_child().set_value(WideToUtf8(version).c_str());
    // A new file renamed over the old one: a failed write leaves the old file
    // whole, and a link planted at the name is replaced, never written through.
    ReplacingFile file(m_path);
    if (!file.File())
        return -1;
    pugi::xml_writer_file writer(file.File());
    m_doc.save(writer, "\t", pugi::format_indent, pugi::encoding_auto);
    return file.Commit() ? 0 : -1;
}
