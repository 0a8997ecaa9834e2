#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

class QTextDocument;

namespace core {
class ExportFile;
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

// The export of a long list, written on a thread of its own so the window
// stays responsive. The writer only reads the document; the caller keeps it
// unchanged and alive (no edits, no other document swapped in for good)
// until finished() is emitted or the job is abandoned.
class ExportJob : public QObject {
    Q_OBJECT
public:
    // Opens the file; raises core::Exception ("Cannot create file ...") at once.
    ExportJob(const QTextDocument &document, const QString &path, QObject *parent = nullptr);
    ~ExportJob() override; // abandons an unfinished export

    void start();
    bool done() const noexcept { return done_; }
    // Whether the file is rewritten in place, where stopping would leave it partial.
    bool inPlace() const noexcept;
    // Waits for the export to complete (the window waits too).
    void finishNow();
    // Stops; a file being replaced keeps its old contents, a new one is removed.
    void abandon();

Q_SIGNALS:
    void progress(qint64 written, qint64 total);
    // Emitted once; `failure` is null on success.
    void finished(std::exception_ptr failure);

private:
    void work();
    void workerDone();
    void stopWorker();

    const QTextDocument &document_;
    std::unique_ptr<core::ExportFile> file_;
    qint64 total_ = 0; // characters of the list
    bool done_ = false;
    QTimer progressTimer_;

    std::thread worker_;
    std::atomic<bool> stop_ = false;
    std::atomic<qint64> written_ = 0;
    std::exception_ptr failure_; // set by the worker before it reports back
};

} // namespace exporting
