#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QTextDocument;

namespace core {
class ExportSink;
}

namespace exporting {

// Lists shorter than this many characters are written at once; longer ones
// by an ExportJob, so the window never waits long for an export.
constexpr int kWriteAtOnceChars = 1 << 20;

// The list's text as the file holds it: every line end CR LF.
QString listText(const QTextDocument &document);

// Writes the whole list to `path` in the active code page; raises
// core::Exception with the export's messages.
void saveToFile(const QTextDocument &document, const QString &path);

// Puts back the old contents of every file an export was rewriting when the
// program was killed or crashed, and says so in a message box.
void recoverInterruptedExports();

// The export of a long list, written on a thread of its own so the window
// stays responsive. The job takes the list's text when it is made: the list
// may change meanwhile, the file holds the list as it was then.
class ExportJob : public QObject {
    Q_OBJECT
public:
    // What the export is doing, in order.
    enum class Phase {
        Reading, // taking the list's text (one pass that tells no progress)
        Writing, // converting and writing: progress counts the characters done
        Saving,  // flushing to disk and putting the file in place
    };
    Q_ENUM(Phase)

    // Opens the file; raises core::Exception ("Cannot create file ...") at once.
    ExportJob(const QTextDocument &document, const QString &path, QObject *parent = nullptr);
    ~ExportJob() override; // abandons an unfinished export

    // Starts the writing thread. When the system cannot start one, raises
    // core::Exception saying so, and the file is left as it was.
    void start();
    bool done() const noexcept { return done_; }
    // Whether the file is rewritten in place (its old contents kept aside
    // and put back if the export stops).
    bool inPlace() const noexcept;
    // Asks the export to stop; returns at once. finished() follows, with
    // `cancelled` set unless the file was already complete (which a message
    // box then says). A write waiting on a reader that never reads gives up.
    void cancel();
    bool cancelling() const noexcept { return stop_; }
    // Waits for the export to complete (the window waits too).
    void finishNow();
    // Stops and waits for the thread (never on a write nobody reads); an
    // existing file keeps its old contents, a new name gets no file, unless
    // the new file was already in place, which a message box then says. No
    // signal follows.
    void abandon();

Q_SIGNALS:
    // In the Writing phase `done` of `total` characters are written.
    void progress(exporting::ExportJob::Phase phase, qint64 done, qint64 total);
    // Emitted once; `failure` is null on success and when cancelled.
    void finished(std::exception_ptr failure, bool cancelled);

private:
    void work();
    void workerDone();
    void stopWorker();
    void report();

    const QString text_; // the list when the export began
    std::unique_ptr<core::ExportSink> sink_; // the file, with the encoder and block writer both programs share
    qint64 total_ = 0; // characters of the list
    bool done_ = false;
    QTimer progressTimer_;

    std::thread worker_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> cancelled_ = false;
    std::atomic<Phase> phase_ = Phase::Reading;
    std::atomic<qint64> written_ = 0;
    std::atomic<bool> committed_ = false; // the new file is in place
    std::exception_ptr failure_; // set by the worker before it reports back
};

// Seams for tests; the program never calls them.
namespace testing {
// Called on the writing thread before each piece of the file is written,
// with the flag that asks the export to stop (a hook that holds the writer
// must let go once it is set).
void setPieceHook(std::function<void(const std::atomic<bool> &stop)> hook);
// Starts the writing thread instead of std::thread (which may throw
// std::system_error as std::thread does); empty restores std::thread.
void setThreadStarter(std::function<std::thread(std::function<void()>)> starter);
} // namespace testing

} // namespace exporting
