#pragma once
// Runs the real Tolvan from a program folder of its own under a private
// Xvfb display, and looks at its window from outside with xdotool and
// ImageMagick, as a user's desktop would.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace client_test {

// A complete program folder: Tolvan, the device library, the plug-ins and
// (optionally) the UI package, copied from the build's bin/ folder into dir
// (emptied first). Nothing in it leads back into the build tree.
void MakeProgramFolder(const std::string& dir, bool withUires);

// A new, empty folder under /tmp that every user may traverse (not list or
// write), for program folders that another user runs: the checkout may lie
// under a folder that user cannot enter.
std::string MakeScratchFolder(const std::string& prefix);

// Starts <dir>/Tolvan with extra environment; -1 on failure. A wrapper
// (looked up in PATH) runs first and is given the program's path as its
// last argument; it must end by executing it, keeping its process id.
// output, when given, becomes the program's standard output and error.
pid_t StartProgram(const std::string& dir, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& wrapper = {}, int output = -1);
// Exit code of a started program, -1 when it did not end within ms, 128+n
// for a signal.
int WaitProgram(pid_t pid, int ms);

// Output of a shell command, trimmed; empty on failure.
std::string Shell(const std::string& command);
// Runs xdotool with args on the test's display; bounded, so that a display
// that stops answering fails the test instead of stalling it.
std::string Xdotool(const std::string& args);

// The visible X window named exactly "Tolvan" of that process, or 0; waits
// up to ms for it. (xdotool's search matches any one of its conditions
// unless told --all: every search here asks for all.)
unsigned long WaitForWindow(pid_t pid, int ms, bool visible = true);
// Waits up to ms until that process shows no such window any more.
bool WaitForWindowGone(pid_t pid, int ms);
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
Geometry WindowGeometry(unsigned long window);
// A left click at a point of the window (window coordinates).
void ClickAt(unsigned long window, int x, int y);
// A click as a hand makes it: the mouse comes over the control from beside
// it and rests there first, since the UI layer tracks the control under the
// mouse from its moves.
void HandClick(unsigned long window, int x, int y);
// The visible window of the program titled exactly title, or 0. xdotool's
// own name match does not hold for titles outside ASCII (it matches the main
// window too), so the names are compared here.
unsigned long Box(pid_t pid, const std::string& title);
// Waits for the box of that title and closes it with its one button
// (centred, 24 pixels above its bottom).
bool CloseBox(pid_t pid, const std::string& title);
// Saves the whole screen as a PNG file; false on failure.
bool Screenshot(const std::string& pngPath);
// Waits up to ms until two looks at the whole screen in a row find the same
// pixels: what the programs were drawing has reached the screen. False when
// it keeps changing (or cannot be looked at).
bool WaitForScreenToSettle(int ms = 10000);

// The newest client log in <dir>/log/, empty when there is none.
std::string NewestLogFile(const std::string& dir);
// Lines of a log file.
std::vector<std::string> LogLines(const std::string& path);
// Lines of the newest client log in <dir>/log/.
std::vector<std::string> NewestLogLines(const std::string& dir);
// Whether a line of that log contains text.
bool LogHas(const std::string& dir, const std::string& text);

// Polls done every 100 ms until it holds (true) or ms have passed (false).
bool WaitFor(const std::function<bool()>& done, int ms);

// Waits for the wall clock's next second: the client names its log after the
// second it starts in, so two starts in one second would share a file.
void WaitForNextSecond();

}  // namespace client_test
