#pragma once

// The seam through which tests make the export writer's system calls fail.
// Every system call of the writer goes through it (see each system's sys*
// functions); the program leaves the hook empty.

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
    Status,     // stat, lstat, fstat, readlink, access, fcntl
    Lock,       // flock on a copy of the old contents
    Folder,     // mkdir, syncing a folder, listing the cache folder
    Note,       // symlink: the note of an in-place write in the cache folder
};

const char *fileCallName(FileCall call) noexcept;

// Called before each such call; a nonzero result is the error code (errno,
// or GetLastError() on Windows) the call then fails with, without being made.
using FileCallHook = int (*)(FileCall call);
extern FileCallHook fileCallHook;

} // namespace core
