/*
 * Starts a program through posix_spawn in its own session and working folder, after converting the
 * path and the arguments from wide text to UTF-8.
 */
#include "updater/program_start.h"

#include <spawn.h>
#include <sys/types.h>

#include "common/text_codec.h"

extern char** environ;

int StartProgramDetached(const std::wstring& path, const std::vector<std::wstring>& args,
                         const std::wstring& workingFolder)
{
    std::vector<std::string> texts;
    texts.push_back(WideToUtf8(path));
    for (const auto& arg : args)
        texts.push_back(WideToUtf8(arg));
    // argv points into the strings held in texts, so texts must outlive the spawn; the path also
    // serves as argv[0], and a null entry ends the list.
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string folder = WideToUtf8(workingFolder);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // The path is used as given, with no search of PATH, and the child gets the updater's
    // environment.
    const int rc = posix_spawn(&pid, texts.front().c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? static_cast<int>(pid) : 0;
}
