#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

namespace core {

namespace {

// Bytes go to the file in blocks of about this size.
constexpr std::size_t kBlock = 1 << 20;

} // namespace

ExportFile::ExportFile(const std::filesystem::path &path, std::u16string displayPath)
    : impl_(std::make_unique<Impl>(path, std::move(displayPath)))
{
}

ExportFile::~ExportFile() = default;

void ExportFile::write(const char *data, std::size_t size)
{
    if (size > 0)
        impl_->write(data, size);
}

void ExportFile::commit()
{
    impl_->commit();
}

bool ExportFile::inPlace() const noexcept
{
    return impl_->inPlace;
}

void throwCannotCreate(std::u16string_view displayPath, std::u16string reason)
{
    // The system's wording, without the trailing period the error box adds.
    while (!reason.empty() && std::u16string_view(u" \t\r\n.").find(reason.back()) != std::u16string_view::npos)
        reason.pop_back();
    std::u16string message = u"Cannot create file \"";
    message += displayPath;
    message += u"\". ";
    message += reason;
    throw Exception(std::move(message));
}

void throwStreamWriteError()
{
    throw Exception(u"Stream write error");
}

ExportSink::ExportSink(ExportFile &file, const CodePage &codePage)
    : file_(file), encoder_(codePage)
{
    pending_.reserve(kBlock / 2);
    bytes_.reserve(kBlock + kBlock / 2);
    if (codePage.isUtf8())
        bytes_ = "\xEF\xBB\xBF";
}

void ExportSink::line(std::u16string_view text)
{
    pending_ += text;
    pending_ += u"\r\n";
    if (pending_.size() >= kBlock / 2)
        flush();
}

void ExportSink::flush()
{
    encoder_.encode(pending_, bytes_);
    pending_.clear();
    file_.write(bytes_);
    bytes_.clear();
}

void ExportSink::finish()
{
    encoder_.encode(pending_, bytes_);
    pending_.clear();
    encoder_.finish(bytes_);
    file_.write(bytes_);
    bytes_.clear();
    file_.commit();
}

void saveExportFile(const std::filesystem::path &path, std::u16string_view displayPath,
                    std::u16string_view text, const CodePage &codePage)
{
    // Converted block by block, so a long list never needs its bytes twice in memory.
    Encoder encoder(codePage);
    ExportFile file(path, std::u16string(displayPath));
    std::string bytes;
    bytes.reserve(kBlock + kBlock / 2 + 8);
    if (codePage.isUtf8())
        bytes = "\xEF\xBB\xBF";
    for (std::size_t pos = 0; pos < text.size(); pos += kBlock) {
        encoder.encode(text.substr(pos, kBlock), bytes);
        file.write(bytes);
        bytes.clear();
    }
    encoder.finish(bytes);
    file.write(bytes);
    file.commit();
}

} // namespace core
