#pragma once
// What the window benchmarks share: the longest stall of the GUI thread, and
// a box that ends the measurement instead of waiting for a click.

#include "platform/boxes.h"

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cstdio>

// The widest gap between two passes of the event loop: a zero-interval timer
// ticks on every pass.
class StallMeter {
public:
    StallMeter()
    {
        ticker_.setInterval(0);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        longestNs_ = 0;
        since_.start();
        ticker_.start();
    }
    // Counts time spent outside the event loop up to now (a handler called
    // directly from here).
    void tick()
    {
        longestNs_ = std::max(longestNs_, since_.nsecsElapsed());
        since_.restart();
    }
    double longestMs() const { return double(longestNs_) / 1e6; }

private:
    QTimer ticker_;
    QElapsedTimer since_;
    qint64 longestNs_ = 0;
};

// A box (a refusal for memory, a failure) ends the measurement with status 1.
inline void endOnAnyBox()
{
    modal::setHook([](QDialog &dialog) {
        const auto *box = qobject_cast<QMessageBox *>(&dialog);
        std::fprintf(stderr, "box: %s\n", box ? qPrintable(box->text()) : "(dialog)");
        QCoreApplication::exit(1);
        return 0;
    });
}
