#pragma once

#include "exportfile.h"

#include <string>
#include <string_view>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace core {

// Each system's writer (exportfile_posix.cpp, exportfile_win.cpp).
struct ExportFile::Impl {
    Impl(const std::filesystem::path &path, std::u16string displayPath);
    ~Impl(); // without commit(): drops a temporary or a file it created
    void write(const char *data, std::size_t size);
    void commit();

    std::u16string displayPath;
    std::filesystem::path target; // the file the name stands for (links followed)
    std::filesystem::path temp;   // the replacement being written, if any
    std::intptr_t handle = -1;    // descriptor or HANDLE of the file being written
    bool inPlace = false;
    bool created = false;         // the target did not exist before
    bool committed = false;
};

// The export's two failures.
[[noreturn]] void throwCannotCreate(std::u16string_view displayPath, std::u16string reason);
[[noreturn]] void throwStreamWriteError();

// The system's description of an error code, in the user's language.
std::u16string systemErrorText(int code);

} // namespace core
