// Files named by UTF-8 paths, the engine's one path encoding on every platform.
#pragma once

#include <cstdio>

// fopen(path, "rb"). On Windows the UTF-8 path is widened and opened with _wfopen, so that
// names outside the system's code page (a user folder in Cyrillic) can be opened; NULL also
// for a path that is not valid UTF-8 there.
std::FILE *ga_file_open_read(const char *path);
