#pragma once

// The seam through which tests make the export writer's system calls fail.
// Every call of the writer that opens, reads, writes, syncs, changes or
// removes a file goes through fileCall(); the program leaves the hook empty.

namespace core {

enum class FileCall {
    Open,       // open, CreateFileW
    Read,       // reading the old contents to keep a copy
    Write,
    Sync,       // fsync, FlushFileBuffers
    Truncate,   // ftruncate, SetEndOfFile
    Owner,      // fchown
    Mode,       // fchmod, file attributes
    Attributes, // extended attributes and ACLs
    Rename,     // rename, ReplaceFileW, MoveFileExW
    Link,       // a name given to a file made without one
    Unlink,     // unlink, DeleteFileW
    Close,
    Times,      // futimens, SetFileTime
};

const char *fileCallName(FileCall call) noexcept;

// Called before each such call; a nonzero result is the error code (errno,
// or GetLastError() on Windows) the call then fails with, without being made.
using FileCallHook = int (*)(FileCall call);
extern FileCallHook fileCallHook;

} // namespace core
