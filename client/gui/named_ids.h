#pragma once
// The fixed numeric identifiers of the client's named controls, given to the
// framework as a table sorted by name (compared code unit by code unit).

#include "ui/core/app.h"

constexpr int kNamedIdCount = 44;
extern const SOUI::TNAMEDVALUE<int> g_namedXmlIds[kNamedIdCount];
