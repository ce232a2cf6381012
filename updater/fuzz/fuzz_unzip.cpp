// Unpacking any bytes as an archive: nothing may be written outside the
// destination folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/text_codec.h"
#include "updater/unzip_package.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A single scratch folder, made once per fuzzing process, holds every run's archive and
    // destination; mkdtemp fills in the XXXXXX part in place.
    static const fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "fuzz_unzip_XXXXXX").string();
        return fs::path(mkdtemp(tmpl.data()));
    }();
    const fs::path archive = root / "update.zip";
    const fs::path dest = root / "program";
    // Emptying the destination first keeps files from one input from being counted against the
    // next.
    fs::remove_all(dest);
    fs::create_directories(dest);
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    UnzipToFolder(Utf8ToWide(archive.string()), Utf8ToWide(dest.string()));

    // Anything in the scratch folder besides the archive and the destination was written outside
    // the destination, so the run aborts.
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path() != archive && entry.path() != dest)
            std::abort();
    }
    return 0;
}
