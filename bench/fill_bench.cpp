// Fills the real window's list with N numbers and prints the total time, the
// longest stall of the GUI thread and the peak resident memory. With a run
// count, generates that many times in a row (each replacing the list before).
//   fill_bench <count> [sf|other] [runs]
#include "application.h"
#include "benchwindow.h"
#include "platform/boxes.h"
#include "window/tform1.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QLineEdit>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <count> [sf|other]\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const bool other = argc > 2 && std::strcmp(argv[2], "other") == 0;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    int runsLeft = runs;

    Application app(argc, argv);
    endOnAnyBox();
    TForm1 window;
    window.show();
    window.findChild<QLineEdit *>("Edit2")->setText(other ? "00001120244850" : "107346300968");
    window.findChild<QLineEdit *>("Edit1")->setText(QString::number(other ? count - 1 : count));

    StallMeter stall;

    QElapsedTimer total;
    std::function<void()> generate;
    QObject::connect(&window, &TForm1::runFailed, [&] {
        std::fprintf(stderr, "the run failed\n");
        QCoreApplication::exit(1);
    });
    QObject::connect(&window, &TForm1::runFinished, [&] {
        if (--runsLeft > 0) {
            QTimer::singleShot(0, generate);
            return;
        }
        const double seconds = double(total.nsecsElapsed()) / 1e9;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%s %ld numbers x %d on %s: total %.3f s, longest stall %.1f ms, peak RSS %ld MB\n",
                    other ? "other" : "sf", count, runs, qPrintable(QGuiApplication::platformName()), seconds,
                    stall.longestMs(), usage.ru_maxrss / 1024);
        QCoreApplication::quit();
    });

    generate = [&] {
        if (other)
            window.Button2Click(nullptr);
        else
            window.Button1Click(nullptr);
        // Account for the slice run inside the click itself. (A run done
        // within it has already said so.)
        stall.tick();
    };
    QTimer::singleShot(200, [&] {
        stall.start();
        total.start();
        generate();
    });
    return app.exec();
}
