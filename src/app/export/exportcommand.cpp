#include "exportcommand.h"

#include "application.h"
#include "export/export.h"
#include "platform/boxes.h"
#include "platform/savedialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace exporting {

namespace {

// An export still writing after this long shows its progress and 停止.
constexpr int kProgressDelayMs = 200;

} // namespace

ExportCommand::ExportCommand(QWidget *window, SaveDialog *dialog, View view)
    : QObject(window), window_(window), dialog_(dialog), view_(view)
{
}

ExportCommand::~ExportCommand()
{
    delete job_; // abandons an unfinished export
}

void ExportCommand::run(const QTextDocument &list)
{
    if (busy())
        return;
    dialog_->Filter = QStringLiteral("文本文件(*.txt)|*.txt");
    dialog_->DefaultExt = QStringLiteral("txt");
    if (!dialog_->Execute())
        return;
    if (list.characterCount() < kWriteAtOnceChars) {
        saveToFile(list, dialog_->FileName);
        Q_EMIT finished(true);
        return;
    }
    start(list, dialog_->FileName);
}

void ExportCommand::start(const QTextDocument &list, const QString &path)
{
    // Opening the file reports "Cannot create file" here, before anything changes.
    auto *job = new ExportJob(list, path, this);
    job_ = job;
    connect(job, &ExportJob::progress, this, [this](ExportJob::Phase phase, qint64 written, qint64 total) {
        showProgress(int(phase), written, total);
    });
    connect(job, &ExportJob::finished, this, &ExportCommand::ended);
    setBusy(true);
    try {
        job->start();
    } catch (...) {
        // No thread, nothing written: the window is as before the click.
        job_ = nullptr;
        delete job;
        setBusy(false);
        throw;
    }
    QTimer::singleShot(kProgressDelayMs, job, [this, job] {
        if (job_ == job && !job->done()) {
            view_.progress->show();
            view_.cancel->show();
        }
    });
}

void ExportCommand::setBusy(bool busy)
{
    view_.cancel->setEnabled(true);
    if (busy) {
        view_.status->hide();
        view_.progress->setRange(0, 1000);
        view_.progress->setValue(0);
    } else {
        view_.progress->hide();
        view_.cancel->hide();
    }
    Q_EMIT busyChanged(busy);
}

void ExportCommand::showProgress(int phase, qint64 written, qint64 total)
{
    if (job_ && job_->cancelling()) {
        view_.progress->setFormat(QStringLiteral("正在取消导出…"));
        return;
    }
    // What the export does now, and how far it is with the characters.
    switch (ExportJob::Phase(phase)) {
    case ExportJob::Phase::Reading:
        view_.progress->setValue(0);
        view_.progress->setFormat(QStringLiteral("正在导出：读取列表…"));
        break;
    case ExportJob::Phase::Writing:
        view_.progress->setValue(total > 0 ? int(written * 1000 / total) : 0);
        view_.progress->setFormat(QStringLiteral("正在导出：已写入 %p%"));
        break;
    case ExportJob::Phase::Saving:
        view_.progress->setValue(1000);
        view_.progress->setFormat(QStringLiteral("正在导出：保存文件…"));
        break;
    }
}

void ExportCommand::cancel()
{
    if (!job_)
        return;
    job_->cancel();
    view_.cancel->setEnabled(false);
    view_.progress->setFormat(QStringLiteral("正在取消导出…"));
}

bool ExportCommand::mayClose()
{
    if (!job_)
        return true;
    const int answer = askQuestion(QStringLiteral("导出尚未完成。"),
                                   {QStringLiteral("继续导出"), QStringLiteral("放弃导出")});
    if (!job_)
        return true; // it ended while the question was up
    if (answer == 0) {
        closeAfter_ = true;
        return false;
    }
    // An existing file keeps its old contents, a new name gets no file.
    job_->abandon();
    delete std::exchange(job_, nullptr);
    setBusy(false);
    return true;
}

void ExportCommand::ended(std::exception_ptr failure, bool cancelled)
{
    if (ExportJob *job = std::exchange(job_, nullptr))
        job->deleteLater();
    setBusy(false);
    if (cancelled) {
        view_.status->setText(QStringLiteral("已取消导出，文件未作改动。"));
        view_.status->show();
    }
    const bool closing = std::exchange(closeAfter_, false);
    Q_EMIT finished(!failure && !cancelled);
    if (failure)
        guarded([&] { std::rethrow_exception(failure); });
    else if (closing)
        window_->close(); // the user chose to close once the export ended, stopped or not
}

} // namespace exporting
