#pragma once
// The controls of the layout dialect made known to the core's layout loader.

namespace SOUI {

// Installs the maker of every control of the dialect as the core's control
// maker. Called once before the first layout is loaded: by the programs'
// start-up when it makes the application, and by anything that loads a
// layout without that start-up.
void UseLayoutControls();

}  // namespace SOUI
