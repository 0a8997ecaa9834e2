#include "export.h"

#include "codepage.h"
#include "exception.h"
#include "exportfile.h"

#include <QElapsedTimer>
#include <QTextCursor>
#include <QTextDocument>

#include <filesystem>

namespace exporting {

namespace {

// Characters read from the document per piece, and pieces the writer may
// have waiting: a long list never needs its text twice in memory.
constexpr int kChunkChars = 1 << 20;
constexpr std::size_t kMaxQueued = 4;
// Time a slice of reading may hold the window.
constexpr int kSliceBudgetMs = 8;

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

QString range(const QTextDocument &document, int from, int to)
{
    QTextCursor cursor(const_cast<QTextDocument *>(&document));
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

// Characters of the list, without the document's closing paragraph mark.
int listLength(const QTextDocument &document)
{
    return std::max(0, document.characterCount() - 1);
}

} // namespace

QString listText(const QTextDocument &document)
{
    const QString raw = range(document, 0, listLength(document));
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
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, &ExportJob::slice);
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
    timer_.start();
}

void ExportJob::push(Chunk chunk)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(chunk));
    }
    changed_.notify_all();
}

bool ExportJob::extractOne()
{
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueued || failure_ || stop_)
            return false;
    }
    if (read_ >= total_) {
        push(Chunk{{}, true});
        read_ = total_ + 1; // the end is handed on once
        return false;
    }
    const int to = std::min(total_, read_ + kChunkChars);
    const QString raw = range(document_, read_, to);
    Chunk chunk;
    appendWithCrLf(view(raw), chunk.text);
    read_ = to;
    push(std::move(chunk));
    return true;
}

void ExportJob::slice()
{
    QElapsedTimer clock;
    clock.start();
    while (read_ <= total_ && clock.elapsed() < kSliceBudgetMs) {
        if (!extractOne())
            break;
    }
    qint64 written;
    {
        std::lock_guard lock(mutex_);
        written = written_;
    }
    Q_EMIT progress(written, total_);
    // Nothing more to read: wait for the writer without spinning.
    timer_.setInterval(read_ > total_ ? 50 : 0);
}

void ExportJob::work()
{
    try {
        core::Encoder encoder(core::CodePage::active());
        std::string bytes;
        if (core::CodePage::active().isUtf8())
            bytes = "\xEF\xBB\xBF";
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_)
                    return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            if (chunk.last) {
                encoder.finish(bytes);
                file_->write(bytes);
                file_->commit();
                break;
            }
            encoder.encode(chunk.text, bytes);
            file_->write(bytes);
            bytes.clear();
            std::lock_guard lock(mutex_);
            written_ += qint64(chunk.text.size());
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
    }
    QMetaObject::invokeMethod(this, &ExportJob::workerDone, Qt::QueuedConnection);
}

void ExportJob::workerDone()
{
    if (done_)
        return;
    timer_.stop();
    if (worker_.joinable())
        worker_.join();
    file_.reset();
    done_ = true;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        failure = failure_;
    }
    Q_EMIT finished(failure);
}

void ExportJob::finishNow()
{
    if (done_)
        return;
    timer_.stop();
    while (read_ <= total_) {
        if (!extractOne()) {
            std::unique_lock lock(mutex_);
            if (failure_)
                break;
            changed_.wait(lock, [this] { return queue_.size() < kMaxQueued || failure_; });
        }
    }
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
    timer_.stop();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

} // namespace exporting
