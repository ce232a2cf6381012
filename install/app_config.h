#pragma once
// The installed-version file config.xml in the program folder:
//   <config><version>1.1.0.147</version></config>
// Everything else in the file is kept when the version is rewritten.

#include <pugixml.hpp>

#include <string>

// One per process, reached through COMMON::Singleton<CAppConfig>::GetInstance();
// the file is loaded once, when the object is built.
class CAppConfig {
public:
    // Loads config.xml from the program folder.
    CAppConfig();
    // Loads the file at path (UTF-8).
    explicit CAppConfig(std::string path);

    // Loads the file into the document; true when it parsed completely. Only a
    // plain file at the name is read: a link (never followed), a folder, a
    // pipe or anything else counts as damaged.
    bool Load();

    // Text of config/version; empty when the file, an element or the text is
    // missing.
    std::wstring GetVersion() const;

    // Records the version in config/version and writes the whole document
    // back, one element per line, indented with tabs, as UTF-8: the text goes
    // into the last child node of version; missing config or version elements
    // (or a missing file) are made; a file that does not parse, or whose root
    // is another element, is kept aside as "config.xml.bad" (".bad1", ...) and
    // a new one written. Each of these is said on standard error. The file is
    // replaced whole by rename (a failed write leaves the old one; a link at
    // its name is kept aside like a damaged file, never followed). Returns 0
    // when the file was written, -1 when it was not.
    int SetVersion(const std::wstring& version);

private:
    pugi::xml_document m_doc;
    std::string m_path;
    pugi::xml_parse_status m_loadStatus = pugi::status_file_not_found;
};
