#pragma once

#include "codepage.h"
#include "sink.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// Writes an export file. Opening decides how the file is written:
// - a new name, or a file that can be replaced: the bytes go to a temporary
//   file beside the target, which takes the name only once every byte is on
//   disk, so a failure or an abandoned export leaves the old file (or no file)
//   exactly as it was;
// - in place wherever a replace would change what the name stands for (other
//   hard links, an owner or attributes a new file cannot take, a folder closed
//   to new files): the old contents are copied aside first and put back on
//   any failure or abandon; where no copy can be made, the export is refused;
// - a target that is no regular file (FIFO, device, pipe) is written as it is.
// See exportfile_posix.cpp and exportfile_win.cpp for each system's rule.
// Failures raise core::Exception with the export's two messages:
// "Cannot create file "<displayPath>". <system's reason>" and "Stream write error".
class ExportFile {
public:
    ExportFile(const std::filesystem::path &path, std::u16string displayPath);
    ~ExportFile(); // without commit(): a replace leaves the old file untouched
    ExportFile(const ExportFile &) = delete;
    ExportFile &operator=(const ExportFile &) = delete;

    void write(const char *data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Flushes to disk and, for a replace, puts the new file in place.
    void commit();

    bool inPlace() const noexcept;
    // Whether an export stopped now leaves something to undo (a temporary to
    // remove, old contents to put back); false for a FIFO or a device.
    bool needsCleanUp() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Lines of a run written as an export file: each line followed by CR LF, in
// the code page, after the byte-order mark of a UTF-8 code page; the bytes go
// out in large blocks. finish() writes the rest and commits. The encoder is
// made before the file is opened, so a code page without a converter leaves
// the file alone.
class ExportSink final : public LineSink {
public:
    ExportSink(const std::filesystem::path &path, std::u16string displayPath, const CodePage &codePage);
    void line(std::u16string_view text) override;
    void finish();
    ExportFile &file() noexcept { return file_; }

private:
    void flush();

    Encoder encoder_;
    ExportFile file_;
    std::u16string pending_;
    std::string bytes_;
};

// Writes `text` (line ends already CR LF) as a whole export file.
void saveExportFile(const std::filesystem::path &path, std::u16string_view displayPath,
                    std::u16string_view text, const CodePage &codePage);

} // namespace core
