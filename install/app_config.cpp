#include "install/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/path_helpers.h"
#include "common/plain_file.h"
#include "common/text_codec.h"
#include "install/replacing_file.h"
#include "install/updater_log.h"

CAppConfig::CAppConfig() : CAppConfig(WideToUtf8(GetModulePath(false) + L"config.xml")) {}

CAppConfig::CAppConfig(std::string path) : m_path(std::move(path)) { Load(); }

bool CAppConfig::Load()
{
    m_doc.reset();
    // Only a plain file is read, never through a link: a folder would be
    // taken for a file of endless size, a named pipe would wait for a writer.
    const int fd = OpenPlainFile(m_path.c_str(), O_RDONLY, 0, kPlainAny);
    if (fd < 0) {
        m_loadStatus = errno == ENOENT ? pugi::status_file_not_found : pugi::status_io_error;
        return false;
    }
    std::string bytes;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        bytes.append(chunk, static_cast<std::size_t>(n > 0 ? n : 0));
    close(fd);
    if (n < 0) {
        m_loadStatus = pugi::status_io_error;
        return false;
    }
    const pugi::xml_parse_result result =
        m_doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_full, pugi::encoding_auto);
    m_loadStatus = result.status;
    return static_cast<bool>(result);
}

std::wstring CAppConfig::GetVersion() const { return Utf8ToWide(m_doc.child("config").child_value("version")); }

namespace {

// A free name beside path for a file kept aside: ".bad", then ".bad1", ...
// (a name that cannot even be looked at is taken, and its rename fails).
std::string AsideName(const std::string& path)
{
    for (int n = 0;; ++n) {
        std::string candidate = path + ".bad" + (n ? std::to_string(n) : std::string());
        struct stat st {};
        if (lstat(candidate.c_str(), &st) != 0)
            return candidate;
    }
}

}  // namespace

int CAppConfig::SetVersion(const std::wstring& version)
{
    const std::string name = m_path.substr(m_path.rfind('/') + 1);
    const bool damaged = m_loadStatus != pugi::status_ok && m_loadStatus != pugi::status_file_not_found;
    // A well-formed file whose root is another element cannot take a version
    // without losing what it says.
    const pugi::xml_node root = m_doc.document_element();
    std::string aside;
    if (damaged || (root && std::string_view(root.name()) != "config")) {
        aside = AsideName(m_path);
        if (rename(m_path.c_str(), aside.c_str()) != 0) {
            UpdaterLog(name + " cannot be read and cannot be kept aside as " + aside + ": " + std::strerror(errno));
            return -1;
        }
        UpdaterLog(name + (damaged ? " cannot be read" : " holds no <config> element") + "; it is kept as " + aside +
                   " and a new one is written");
        m_doc.reset();
        m_loadStatus = pugi::status_file_not_found;
    } else if (m_loadStatus == pugi::status_file_not_found) {
        UpdaterLog(name + " is missing; a new one is written");
    }
    pugi::xml_node config = m_doc.child("config");
    if (!config) {
        if (!m_doc.first_child())
            m_doc.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
        config = m_doc.append_child("config");
        UpdaterLog(name + " has no <config> element; one is made");
    }
    pugi::xml_node node = config.child("version");
    if (!node) {
        node = config.append_child("version");
        UpdaterLog(name + " has no <version> element; one is made");
    }
    const std::string text = WideToUtf8(version);
    // The text goes into the last child, as before; an element without text
    // gets one.
    const pugi::xml_node last = node.last_child();
    if (!last || (last.type() != pugi::node_pcdata && last.type() != pugi::node_cdata)) {
        node.remove_children();
        node.append_child(pugi::node_pcdata);
    }
    node.last_child().set_value(text.c_str());
    // A new file renamed over the old one: a failed write leaves the old file
    // whole, and a link planted at the name is replaced, never written through.
    ReplacingFile file(m_path);
    bool written = file.File() != nullptr;
    if (written) {
        pugi::xml_writer_file writer(file.File());
        m_doc.save(writer, "\t", pugi::format_indent, pugi::encoding_auto);
        written = file.Commit();
    }
    if (!written) {
        // The file kept aside goes back: better a damaged file than none.
        if (!aside.empty())
            rename(aside.c_str(), m_path.c_str());
        return -1;
    }
    m_loadStatus = pugi::status_ok;
    UpdaterLog(name + " records version " + text);
    return 0;
}
