#pragma once
#include "ui/core/app.h"

// Numeric ids of the named controls of the updater's layouts, sorted by name
// as the framework's sorted lookup needs.
inline constexpr int kUpdaterNamedIdCount = 15;
extern const SOUI::TNAMEDVALUE<int> kUpdaterNamedIds[kUpdaterNamedIdCount];

// Ids by which the main window finds its controls.
enum UpdaterControlId {
    ID_TEXT_VERSION = 65538,
    ID_TEXT_UPDATE_README = 65539,
    ID_TEXT_UPDATE_TITLE = 65543,
    ID_TEXT_UPDATE_CONTENT = 65544,
    ID_UPDATE_PROCESS = 65545,
    ID_TEXT_UPDATE_SUCCESS = 65547,
};
