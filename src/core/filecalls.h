#pragma once

// The seam through which tests make the export writer's system calls fail.
// Every system call of the writer goes through it (see each system's sys*
// functions); the program leaves the hook empty.

namespace core {

enum class FileCall {
    Open,       // open, CreateFileW, dup, eventfd, opendir
    Read,       // reading the old contents to keep a copy
    Write,      // write, pwrite, and the wait in poll for room or for interrupt()
    Sync,       // fsync, FlushFileBuffers
    Truncate,   // ftruncate, SetEndOfFile
    Owner,      // fchown
    Mode,       // fchmod, file attributes
    Attributes, // extended attributes and ACLs
    Rename,     // rename, ReplaceFileW, MoveFileExW
    Unlink,     // unlink, DeleteFileW
    Close,
    Times,      // futimens, SetFileTime
    Status,     // stat, lstat, fstat, statx, readlink, access, fcntl, getcwd, inode flags
    Lock,       // flock on a temporary or a backup this export owns
    Folder,     // mkdir, syncing a folder, reading the cache folder's entries
    Note,       // symlink: the note of an export under way in the cache folder
};

const char *fileCallName(FileCall call) noexcept;

// Called before each such call; a nonzero result is the error code (errno,
// or GetLastError() on Windows) the call then fails with, without being made.
using FileCallHook = int (*)(FileCall call);
extern FileCallHook fileCallHook;

} // namespace core
