#pragma once
// A folder walk that hands every matching file to one virtual operation.

#include <functional>
#include <string>

namespace COMMON {

class CPathUtil {
public:
    // Walks dir (created first when missing) for files whose names end with
    // extension, exactly, and calls TraversalDoWork with each bare name.
    // Subfolders whose names also end with extension are walked too. An
    // entry that cannot be used (gone since the listing, a link to a folder,
    // a subfolder that cannot be read or holds no match) goes to
    // TraversalSkip and the walk goes on.
    //  1  walk completed
    // -1  a null folder or extension
    // -2  the folder was missing and could not be created
    // -3  the folder could not be read or holds no matching entry
    // -4  a subfolder's walk was stopped by TraversalDoWork; the walk stopped there
    // -5  TraversalDoWork returned false; the walk stopped there
    int Traversal(const wchar_t* dir, const wchar_t* extension);

    // Creates the folder and its missing parents. True when it is a folder
    // afterwards; on failure the failure notice is shown with the path.
    bool CreateDirectoryTree(const std::wstring& path);

    // Receives the path of a folder that could not be created. The program
    // shows it to the user; the default writes it to standard error.
    using FailureNotice = std::function<void(const std::wstring& path)>;
    static void SetCreateDirectoryFailureNotice(FailureNotice notice);

protected:
    // The bare name of one file found; false stops the walk. Not virtual in
    // its destructor: a walker is always owned and destroyed as itself.
    virtual bool TraversalDoWork(const std::wstring& fileName);
    // The full path of an entry passed over, and why.
    virtual void TraversalSkip(const std::wstring& path, const std::wstring& why);

    ~CPathUtil() = default;
};

}  // namespace COMMON
