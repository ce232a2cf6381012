#pragma once
// Where a test finds a program that scripts/setup unpacked for the tests'
// private peers (chronyd, nginx) without installing its package: in
// $ECG_TEST_PEERS_DIR/bin, /opt/ecg-test-peers/bin by default; else the
// program of that name in PATH.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ecg_test {

inline std::string PeerProgram(const std::string& name)
{
    const char* dir = std::getenv("ECG_TEST_PEERS_DIR");
    const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/opt/ecg-test-peers") + "/bin/" + name;
    return ::access(path.c_str(), X_OK) == 0 ? path : name;
}

}  // namespace ecg_test
