#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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

// The export of a long list. The text is read from the document in slices on
// the window's thread (a document belongs to one thread), and converted and
// written on a thread of its own, so the window stays responsive. The caller
// keeps the document unchanged until finished() is emitted.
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
    // Completes the export on the spot (the window waits).
    void finishNow();
    // Stops; a file being replaced keeps its old contents, a new one is removed.
    void abandon();

Q_SIGNALS:
    void progress(qint64 written, qint64 total);
    // Emitted once; `failure` is null on success.
    void finished(std::exception_ptr failure);

private:
    struct Chunk {
        std::u16string text;
        bool last = false;
    };
    void slice();
    bool extractOne(); // false when the queue is full
    void push(Chunk chunk);
    void work();
    void workerDone();
    void stopWorker();

    const QTextDocument &document_;
    std::unique_ptr<core::ExportFile> file_;
    int total_ = 0;  // characters of the list
    int read_ = 0;   // characters handed to the writer
    bool done_ = false;
    QTimer timer_;

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> queue_;
    bool stop_ = false;
    qint64 written_ = 0;
    std::exception_ptr failure_;
};

} // namespace exporting
