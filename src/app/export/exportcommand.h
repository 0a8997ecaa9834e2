#pragma once

#include <QObject>
#include <QString>

#include <exception>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextDocument;
class QWidget;
class SaveDialog;

namespace exporting {

class ExportJob;

// The 导出 command: the save dialog, then the list written at once (a short
// list) or by an ExportJob with its progress, stopped by 停止 or Esc, and the
// question a close asks while it writes.
class ExportCommand : public QObject {
    Q_OBJECT
public:
    // The controls the command shows its progress in, shared with a run.
    struct View {
        QProgressBar *progress;
        QPushButton *cancel;
        QLabel *status;
    };
    ExportCommand(QWidget *window, SaveDialog *dialog, View view);
    ~ExportCommand() override;

    // Asks for a file and writes `list` to it, as it is now.
    void run(const QTextDocument &list);
    bool busy() const { return job_ != nullptr; }
    ExportJob *job() const { return job_; }
    // Stops a long export: the old file (or none) stays as it was.
    void cancel();
    // Whether the window may close now. While an export writes, the user is
    // asked: 继续导出 keeps the window open until the export ends (stopped
    // or not) and then closes it; 放弃导出 abandons the export.
    bool mayClose();

Q_SIGNALS:
    // A long export starts (true) or has ended (false).
    void busyChanged(bool busy);
    void finished(bool ok);

private:
    void start(const QTextDocument &list, const QString &path);
    void showProgress(int phase, qint64 written, qint64 total);
    void ended(std::exception_ptr failure, bool cancelled);
    void setBusy(bool busy);

    QWidget *window_;
    SaveDialog *dialog_;
    View view_;
    ExportJob *job_ = nullptr;
    // The user chose to let the export finish before the window closes.
    bool closeAfter_ = false;
};

} // namespace exporting
