#pragma once

#include "platform/savedialog.h"
#include "rules.h"
#include "tracking/tracking.h"

#include <QWidget>

#include <exception>
#include <memory>

namespace Ui {
class TForm1;
}
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QShortcut;
class QTabWidget;
class NumberList;
namespace exporting {
class ExportCommand;
class ExportJob;
}

// The main window: the generation tab with its inputs, commands and number
// list, and the tracking tab.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The two numbering rules, appending to the number list.
    void calcutedanhao(const QString &str, int num);
    void zhaijisong(const QString &str, int num);

    // Handlers of the window's controls.
    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void PageControl1Change(QObject *Sender);

    // A long export still writing its file (the list as it was when it began).
    bool isExporting() const;
    exporting::ExportJob *exportJob() const;

    // A run still filling the list; cancelling keeps the numbers made so far.
    bool isRunning() const;
    void cancelRun();
    // Stops a long export: the old file (or none) stays as it was.
    void cancelExport();

    // The save dialog of the export; it remembers the last confirmed path.
    SaveDialog *SaveDialog1;

Q_SIGNALS:
    // A run made all its numbers (cancelled false) or was cancelled (true).
    void runFinished(bool cancelled);
    // A run stopped on a failure: its first step (a bad start number; no run
    // started and the list is empty) or a later slice (the numbers made
    // before stay). The failure has been shown.
    void runFailed();
    void exportFinished(bool ok);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The command both rule buttons share.
    void generate(core::Rule rule);
    void appendRun(core::Rule rule, const QString &str, int num);
    void placeAtFirstShow();
    // Framed controls (edit boxes, buttons, the list) start and end on whole
    // pixels of the screen the window is on.
    void fitFramesToScreen();
    void setExporting(bool exporting);
    // Esc and the cancel button: stop whatever is going on.
    void stopCommand();
    void setRunning(bool running);
    void showProgress(quint64 made, quint64 total);
    void runEnded(bool cancelled, quint64 made);
    void runBroke(std::exception_ptr failure, quint64 made);

    std::unique_ptr<Ui::TForm1> ui;
    bool shownOnce_ = false;
    bool generateRun_ = false; // the run in flight is a generate, not a long paste
    NumberList *list_ = nullptr;
    QShortcut *escape_ = nullptr;
    QTimer *progressDelay_ = nullptr;
    exporting::ExportCommand *export_ = nullptr;
    // Fills the tracking tab on the first change of tab (see tracking.h);
    // lives with the window.
    tracking::Browser WebBrowser1;
};

// The caption of the main window, ending in the group number.
QString mainWindowCaption();
