#pragma once

#include "codepage.h"
#include "exception.h"
#include "sink.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Writes an export file. Opening decides how the file is written:
// - a new name, or a file that can be replaced: the bytes go to a temporary
//   file beside the target, which takes the name only once every byte is on
//   disk, so a failure or an abandoned export leaves the old file (or no file)
//   exactly as it was;
// - in place wherever a replace would change what the name stands for (other
//   hard links, an owner or attributes a new file cannot take, a folder closed
//   to new files): the old contents go to a named backup, on disk before the
//   first byte of the file changes, and are put back on any failure or
//   abandon; after a crash, the next export to that name or the next start
//   (recoverInterruptedExports) puts them back; where no backup can be made,
//   the export is refused;
// - a target that is no regular file (FIFO, device, pipe) is written as it is;
//   /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are the caller's
//   descriptor, written at its position whatever it points to.
// See exportfile_posix.cpp and exportfile_win.cpp for each system's rule.
// Failures raise core::Exception with the export's two messages:
// "Cannot create file "<displayPath>". <system's reason>" and "Stream write error".
// "Stream write error", with the system's reason for it where one is known:
// the window shows the message its users know, the command line adds the reason.
class StreamWriteError : public Exception {
public:
    explicit StreamWriteError(std::u16string reason);
    const std::u16string &reason() const noexcept { return reason_; }

private:
    std::u16string reason_;
};

class ExportFile {
public:
    ExportFile(const std::filesystem::path &path, std::u16string displayPath);
    ~ExportFile(); // without commit() or abandon(): abandon(), its failure left to the next recovery
    ExportFile(const ExportFile &) = delete;
    ExportFile &operator=(const ExportFile &) = delete;

    void write(const char *data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Flushes to disk and, for a replace, puts the new file in place.
    void commit();
    // Stops an export that is not committed: the old file as it was (or no
    // file). Raises core::Exception when the old contents cannot be put back,
    // naming where they are kept.
    void abandon();
    // What opening found and did about an earlier export that was cut short
    // (old contents put back, or kept under a name); empty when nothing.
    const std::u16string &recoveryNote() const noexcept;

    // Safe from another thread while write() or commit() run: a write that
    // waits on a reader that never reads (a FIFO, a pipe, a device) gives up
    // at once, and the export stops there as abandon() would; commit() does
    // not put the new file in place once this was called.
    void interrupt() noexcept;

    bool inPlace() const noexcept;
    // Whether an export stopped now leaves something to undo (a temporary to
    // remove, old contents to put back); false for a FIFO or a device.
    bool needsCleanUp() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Text written as an export file, the one encoder and block writer of both
// programs: in the code page, after the byte-order mark of a UTF-8 code page,
// converted and written in large blocks so that a long list never has its
// bytes whole in memory. line() ends each line with CR LF; finish() writes the
// rest and commits. The encoder is made before the file is opened, so a code
// page without a converter leaves the file alone.
class ExportSink final : public LineSink {
public:
    ExportSink(const std::filesystem::path &path, std::u16string displayPath, const CodePage &codePage);
    void line(std::u16string_view text) override;
    // Text as it is (line ends included).
    void put(std::u16string_view text);
    void finish();
    ExportFile &file() noexcept { return file_; }

private:
    void flush();

    Encoder encoder_;
    ExportFile file_;
    std::u16string pending_;
    std::string bytes_;
};

// Writes `text` (line ends already CR LF) as a whole export file through an
// ExportSink; returns the file's recoveryNote().
std::u16string saveExportFile(const std::filesystem::path &path, std::u16string_view displayPath,
                              std::u16string_view text, const CodePage &codePage);

// Puts back the old contents of every file whose in-place export was cut
// short (a crash, a kill, a power cut) and that no export is writing now.
// Returns one line for the user for each file found.
std::vector<std::u16string> recoverInterruptedExports();

} // namespace core
