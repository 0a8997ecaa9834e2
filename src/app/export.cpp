#include "export.h"

#include "codepage.h"
#include "exception.h"
#include "exportfile.h"

#include <QTextDocument>

#include <filesystem>

namespace exporting {

namespace {

// Characters converted and written per piece.
constexpr std::size_t kChunkChars = 1 << 20;

// The file name as the system takes it (UTF-8 bytes on POSIX, UTF-16 on Windows).
std::filesystem::path fileSystemPath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

std::u16string_view view(const QString &text)
{
    return {QStringView(text).utf16(), std::size_t(text.size())};
}

std::u16string displayPath(const QString &path)
{
    return path.toStdU16String();
}

// The document's characters [from, to) with every line end as CR LF: the
// document ends paragraphs with U+2029, and a line break typed inside one
// (Shift+Enter) is U+2028.
void appendWithCrLf(std::u16string_view text, std::u16string &out)
{
    out.reserve(out.size() + text.size() + text.size() / 8);
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\u2029' || text[i] == u'\u2028') {
            out.append(text.substr(start, i - start));
            out += u"\r\n";
            start = i + 1;
        }
    }
    out.append(text.substr(start));
}

// Characters of the list, without the document's closing paragraph mark.
int listLength(const QTextDocument &document)
{
    return std::max(0, document.characterCount() - 1);
}

} // namespace

QString listText(const QTextDocument &document)
{
    const QString raw = document.toRawText().left(listLength(document));
    std::u16string text;
    appendWithCrLf(view(raw), text);
    return QString::fromStdU16String(text);
}

void saveToFile(const QTextDocument &document, const QString &path)
{
    const QString text = listText(document);
    core::saveExportFile(fileSystemPath(path), displayPath(path),
                         view(text), core::CodePage::active());
}

ExportJob::ExportJob(const QTextDocument &document, const QString &path, QObject *parent)
    : QObject(parent),
      document_(document),
      file_(std::make_unique<core::ExportFile>(fileSystemPath(path), displayPath(path))),
      total_(listLength(document))
{
    progressTimer_.setInterval(100);
    connect(&progressTimer_, &QTimer::timeout, this, [this] { Q_EMIT progress(written_.load(), total_); });
}

ExportJob::~ExportJob()
{
    stopWorker();
}

bool ExportJob::inPlace() const noexcept
{
    return file_ && file_->inPlace();
}

void ExportJob::start()
{
    worker_ = std::thread([this] { work(); });
    progressTimer_.start();
}

void ExportJob::work()
{
    try {
        // Reading the document's raw text is one pass over its pieces, the
        // fastest way to its characters; nothing writes the document meanwhile.
        const QString raw = document_.toRawText();
        const std::u16string_view all = view(raw).substr(0, std::size_t(total_));
        const core::CodePage &codePage = core::CodePage::active();
        core::Encoder encoder(codePage);
        std::u16string text;
        std::string bytes;
        if (codePage.isUtf8())
            bytes = "\xEF\xBB\xBF";
        for (std::size_t pos = 0; pos < all.size(); pos += kChunkChars) {
            if (stop_)
                return;
            const std::u16string_view piece = all.substr(pos, kChunkChars);
            text.clear();
            appendWithCrLf(piece, text);
            encoder.encode(text, bytes);
            file_->write(bytes);
            bytes.clear();
            written_ += qint64(piece.size());
        }
        encoder.finish(bytes);
        file_->write(bytes);
        if (stop_)
            return;
        file_->commit();
    } catch (...) {
        failure_ = std::current_exception();
    }
    QMetaObject::invokeMethod(this, &ExportJob::workerDone, Qt::QueuedConnection);
}

void ExportJob::workerDone()
{
    if (done_)
        return;
    progressTimer_.stop();
    if (worker_.joinable())
        worker_.join();
    file_.reset();
    done_ = true;
    Q_EMIT progress(total_, total_);
    Q_EMIT finished(failure_);
}

void ExportJob::finishNow()
{
    if (worker_.joinable())
        worker_.join();
    workerDone();
}

void ExportJob::abandon()
{
    if (done_)
        return;
    stopWorker();
    file_.reset(); // a replace leaves the old file, a new file is removed
    done_ = true;
}

void ExportJob::stopWorker()
{
    progressTimer_.stop();
    stop_ = true;
    if (worker_.joinable())
        worker_.join();
}

} // namespace exporting
