// Stands in, for the tests, for a device library that does not fit the client
// beside it: it has none of the functions the client calls.
extern "C" int StandInLibrary() { return 0; }
