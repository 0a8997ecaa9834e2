// Exports a long list from the real window and prints the time from the
// confirmed file name to the file in place, the longest stall of the GUI
// thread meanwhile, the file's size and the peak resident memory. Then times
// the first stage of a whole-text export (the document's raw text and its line
// ends replaced in one string) for comparison.
//   export_bench <count> [sf|other] [file]     (default file: /tmp/export_bench.txt)
#include "application.h"
#include "boxes.h"
#include "tform1.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <count> [sf|other] [file]\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const bool other = argc > 2 && std::strcmp(argv[2], "other") == 0;
    const QString file = QString::fromLocal8Bit(argc > 3 ? argv[3] : "/tmp/export_bench.txt");

    Application app(argc, argv);
    TForm1 window;
    window.show();
    window.findChild<QLineEdit *>("Edit2")->setText(other ? "00001120244850" : "107346300968");
    window.findChild<QLineEdit *>("Edit1")->setText(QString::number(other ? count - 1 : count));

    // The widest gap between two passes of the event loop.
    QElapsedTimer sinceTick;
    qint64 longestStallNs = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStallNs = std::max(longestStallNs, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });

    QElapsedTimer exportClock;
    modal::setHook([&](QDialog &dialog) {
        auto *fd = qobject_cast<QFileDialog *>(&dialog);
        if (!fd)
            return int(QDialog::Rejected);
        fd->findChild<QLineEdit *>("fileNameEdit")->setText(file);
        fd->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Save)->click();
        // The name is confirmed: from here on the export's own time.
        sinceTick.restart();
        longestStallNs = 0;
        ticker.start();
        exportClock.start();
        return fd->result();
    });

    QObject::connect(&window, &TForm1::exportFinished, [&](bool ok) {
        const double seconds = double(exportClock.nsecsElapsed()) / 1e9;
        longestStallNs = std::max(longestStallNs, sinceTick.nsecsElapsed());
        ticker.stop();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("export of %s %ld numbers on %s: %s, %.3f s, longest stall %.1f ms, file %lld MB, peak RSS %ld MB\n",
                    other ? "other" : "sf", count, qPrintable(QGuiApplication::platformName()), ok ? "ok" : "FAILED",
                    seconds, double(longestStallNs) / 1e6, QFileInfo(file).size() / (1024 * 1024),
                    usage.ru_maxrss / 1024);
        // The first stage of writing the whole text at once, for comparison.
        const QTextDocument *doc = window.findChild<QPlainTextEdit *>("Memo1")->document();
        QElapsedTimer stage;
        stage.start();
        QString text = doc->toRawText();
        const double raw = double(stage.nsecsElapsed()) / 1e9;
        text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
        std::printf("  whole-text stage for comparison: raw text %.3f s, line ends %.3f s\n", raw,
                    double(stage.nsecsElapsed()) / 1e9 - raw);
        QCoreApplication::quit();
    });

    QObject::connect(&window, &TForm1::runFinished, [&] {
        QTimer::singleShot(0, [&] {
            window.findChild<QPushButton *>("Button3")->click();
            if (!window.isExporting())
                return; // written at once: exportFinished has been emitted already
            longestStallNs = std::max(longestStallNs, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
    });
    QTimer::singleShot(200, [&] {
        if (other)
            window.Button2Click(nullptr);
        else
            window.Button1Click(nullptr);
        if (!window.isRunning())
            Q_EMIT window.runFinished(false);
    });
    return app.exec();
}
