#include "export.h"

#include "platform/boxes.h"
#include "codepage.h"
#include "exception.h"
#include "exportfile.h"
#include "qtext.h"

#include <QStringList>
#include <QTextDocument>

#include <filesystem>
#include <system_error>

namespace exporting {

namespace {

// Characters converted and written per piece.
constexpr std::size_t kChunkChars = 1 << 20;

// Said when a cancel or an abandon came after the new file was in place.
constexpr char16_t kCompleteBeforeStop[] = u"导出已完成：停止之前文件已经写好。";

// Progress is shown this often; the first figure comes with the first tick.
constexpr int kProgressIntervalMs = 100;

std::function<void(const std::atomic<bool> &)> pieceHook;
std::function<std::thread(std::function<void()>)> threadStarter;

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

void recoverInterruptedExports()
{
    QStringList notes;
    for (const std::u16string &note : core::recoverInterruptedExports())
        notes << toQString(note);
    if (!notes.isEmpty())
        ShowMessage(notes.join(u'\n'));
}

QString listText(const QTextDocument &document)
{
    const QString raw = document.toRawText().left(listLength(document));
    std::u16string text;
    appendWithCrLf(view(raw), text);
    return QString::fromStdU16String(text);
}

// Says what opening the file did about an earlier export to it that a crash
// cut short (its old contents put back, or kept under a name).
void tellRecovery(const std::u16string &note)
{
    if (!note.empty())
        ShowMessage(QString::fromStdU16String(note));
}

void saveToFile(const QTextDocument &document, const QString &path)
{
    const QString text = listText(document);
    tellRecovery(core::saveExportFile(fileSystemPath(path), displayPath(path),
                                      view(text), core::CodePage::active()));
}

ExportJob::ExportJob(const QTextDocument &document, const QString &path, QObject *parent)
    : QObject(parent),
      text_(document.toRawText().left(listLength(document))),
      sink_(std::make_unique<core::ExportSink>(fileSystemPath(path), displayPath(path), core::CodePage::active())),
      total_(text_.size())
{
    progressTimer_.setInterval(kProgressIntervalMs);
    connect(&progressTimer_, &QTimer::timeout, this, &ExportJob::report);
    tellRecovery(sink_->file().recoveryNote());
}

ExportJob::~ExportJob()
{
    stopWorker();
}

bool ExportJob::inPlace() const noexcept
{
    return sink_ && sink_->file().inPlace();
}

void ExportJob::start()
{
    try {
        std::function<void()> body = [this] { work(); };
        worker_ = threadStarter ? threadStarter(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error &e) {
        sink_.reset(); // nothing was written: the old file stays, a new name gets none
        done_ = true;
        std::u16string message = u"无法开始导出：系统未能为导出启动线程（";
        message += toU16(QString::fromLocal8Bit(e.what()));
        message += u"）。文件未作改动，请稍后再试";
        throw core::Exception(std::move(message));
    }
    progressTimer_.start();
    report();
}

void ExportJob::report()
{
    Q_EMIT progress(phase_.load(), written_.load(), total_);
}

void ExportJob::work()
{
    try {
        const std::u16string_view all = view(text_);
        std::u16string text;
        phase_ = Phase::Writing;
        for (std::size_t pos = 0; pos < all.size() && !stop_; pos += kChunkChars) {
            if (pieceHook)
                pieceHook(stop_);
            if (stop_)
                break;
            const std::u16string_view piece = all.substr(pos, kChunkChars);
            text.clear();
            appendWithCrLf(piece, text);
            sink_->put(text);
            written_ += qint64(piece.size());
        }
        if (stop_) {
            cancelled_ = true;
            sink_->file().abandon(); // raises, naming where the old contents are, if they cannot be put back
        } else {
            phase_ = Phase::Saving;
            // The last block, then the new file put in place; a cancel or an
            // abandon arriving meanwhile stops it short of that (interrupt()).
            sink_->finish();
            committed_ = true;
        }
    } catch (const core::StreamWriteError &) {
        // The write a cancel interrupted, the old file put back.
        if (stop_)
            cancelled_ = true;
        else
            failure_ = std::current_exception();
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
    sink_.reset(); // not committed: the old file (or none) stays as it was
    done_ = true;
    if (!cancelled_ && !failure_)
        Q_EMIT progress(Phase::Saving, total_, total_);
    // Asked to stop only once the new file was in place: it is complete, and said so.
    if (stop_ && committed_)
        ShowMessage(QString::fromUtf16(kCompleteBeforeStop));
    // A failure to put the old contents back is told even after a cancel.
    Q_EMIT finished(failure_, cancelled_ && !failure_);
}

void ExportJob::cancel()
{
    if (done_)
        return;
    stop_ = true;
    // A write waiting on a reader that never reads gives up at once.
    if (sink_)
        sink_->file().interrupt();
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
    sink_.reset(); // not committed: the old file (or none) stays as it was
    done_ = true;
    if (committed_)
        ShowMessage(QString::fromUtf16(kCompleteBeforeStop));
}

void ExportJob::stopWorker()
{
    progressTimer_.stop();
    stop_ = true;
    if (sink_)
        sink_->file().interrupt(); // the join below never waits on a blocked write
    if (worker_.joinable())
        worker_.join();
}

void testing::setPieceHook(std::function<void(const std::atomic<bool> &)> hook)
{
    pieceHook = std::move(hook);
}

void testing::setThreadStarter(std::function<std::thread(std::function<void()>)> starter)
{
    threadStarter = std::move(starter);
}

} // namespace exporting
