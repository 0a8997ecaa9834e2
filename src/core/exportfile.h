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
// - replaced: the bytes go to a temporary file beside the target, which takes
//   the target's name only once every byte is on disk, so a failure or an
//   abandoned export leaves the old file exactly as it was;
// - in place (truncated and rewritten) wherever a replace would change what the
//   name stands for: see exportfile.cpp for the rule.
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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Lines of a run written as an export file: each line followed by CR LF, in
// the code page, after the byte-order mark of a UTF-8 code page; the bytes go
// out in large blocks. finish() writes the rest and commits.
class ExportSink final : public LineSink {
public:
    ExportSink(ExportFile &file, const CodePage &codePage);
    void line(std::u16string_view text) override;
    void finish();

private:
    void flush();

    ExportFile &file_;
    Encoder encoder_;
    std::u16string pending_;
    std::string bytes_;
};

// Writes `text` (line ends already CR LF) as a whole export file.
void saveExportFile(const std::filesystem::path &path, std::u16string_view displayPath,
                    std::u16string_view text, const CodePage &codePage);

} // namespace core
