/*
 * Windows takes two conversion passes, one to size the wide name and one to fill it; elsewhere the
 * path goes to fopen unchanged.
 */
#include "ga_file.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

std::FILE *ga_file_open_read(const char *path) {
#ifdef _WIN32
    // Length -1 makes the count include the terminating null.
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (wide <= 0) return nullptr;
    std::wstring name(static_cast<size_t>(wide), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name.data(), wide) != wide)
        return nullptr;
    return _wfopen(name.c_str(), L"rb");
#else
    return std::fopen(path, "rb");
#endif
}
