// Installs a package the way the updater does, for tests that stop it dead
// part-way: install_probe <archive> <program folder/> <version>.
#include <string>

#include "common/text_codec.h"
#include "updater/unzip_package.h"

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    return UnzipToFolder(Utf8ToWide(argv[1]), Utf8ToWide(argv[2]), Utf8ToWide(argv[3])) ? 0 : 1;
}
