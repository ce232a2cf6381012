#pragma once
// What the window tests share: the real UI package of the client (bin/uires)
// with the named-ID table, the client log in a file of the test's own
// folder, the device library looking at an empty fake sysfs tree, and
// helpers to read the log and to answer modal boxes and menus.

#include "ui/souistd.h"

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace client_test {

// Sets up the application, the package and the log; call once from main().
void SetUpWindowEnvironment();

// The client log's lines so far (UTF-8).
std::vector<std::string> LogLines();
// Lines written since `mark` lines had been written.
std::vector<std::string> LogLinesSince(size_t mark);
// Index of the first line at or after `from` containing text; -1 if none.
int FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0);

// Lets queued events run for up to ms or until done holds.
bool PumpUntil(const std::function<bool()>& done, int ms = 5000);

// Once a modal box or popup menu is up, runs `act` on it (from the nested
// event loop). The box's texts are collected in seen.
struct ModalSeen {
    std::wstring text;
    std::wstring title;
    std::vector<std::wstring> buttons;
};
// Answers the next message box by pressing the named button ("button1st"...).
void AnswerNextBox(const char* button, ModalSeen* seen);
// Chooses the menu item with this text in the next popup menu.
void ChooseNextMenuItem(const QString& text, bool* shown);

}  // namespace client_test
