// One start of the program's window, timed from outside: argv[1] is the
// CLOCK_MONOTONIC time in nanoseconds at which the launcher started this
// process. Prints "idle_ms=... hwm_kb=..." once the main window is shown,
// exposed and the event queue has drained (with the CPU time used by then),
// then quits.
// With "switch" as argv[2] it then changes to the tracking tab the way the
// user would and also prints when the page load has ended, with the memory
// of this process and of the engine's helper processes.
//
// Built three ways (see CMakeLists.txt): the program's own window; the same
// window with the engine module linked in ordinarily; and the same window with
// the tracking tab compiled out. The first two load the engine module from
// the build tree, named by WAYBILL_TRACKING_MODULE. "engine=1" says the web
// engine's library is mapped into the process at that moment.

#include "application.h"

#include "window/tform1.h"
#include "tracking/tracking.h"

#include <QDir>
#include <QFile>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

long long monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

long statusKb(const QString &statusFile, const char *field)
{
    QFile file(statusFile);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// The engine's helper processes are children (zygote) or grandchildren
// (renderers, GPU) of this one.
void descendants(int pid, QList<int> &found)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const int child = entry.toInt(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toInt() == pid) {
            found << child;
            descendants(child, found);
        }
    }
}

// CPU time this process has used so far: less swayed than the wall clock by
// other work on the machine.
double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

bool engineMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <launch time ns> [switch]\n", argv[0]);
        return 2;
    }
    const long long launched = std::atoll(argv[1]);
    const bool switchTab = argc > 2 && qstrcmp(argv[2], "switch") == 0;

    Application app(argc, argv);
#ifdef WAYBILL_TRACKING_MODULE
    tracking::testing::setModulePath(QStringLiteral(WAYBILL_TRACKING_MODULE)); // the build tree's
#endif
    auto window = std::make_unique<TForm1>();
    window->show();

    long long switched = 0;
    long long switchNs = 0; // how long the change of tab itself kept the window busy
    WId windowBefore = 0;
    bool sameWindow = true; // the native window outlived the change and the load
    QTimer watch;           // looks at it until the load has ended (quitting destroys it)
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] { sameWindow = sameWindow && window->winId() == windowBefore; });
    QTimer idle;
    idle.setInterval(0);
    QObject::connect(&idle, &QTimer::timeout, [&] {
        if (!window->windowHandle() || !window->windowHandle()->isExposed())
            return;
        idle.stop();
        const double idleMs = (monotonicNs() - launched) / 1e6;
        std::printf("idle_ms=%.1f cpu_ms=%.1f hwm_kb=%ld engine=%d\n", idleMs, cpuMs(),
                    statusKb(QStringLiteral("/proc/self/status"), "VmHWM:"), int(engineMapped()));
        std::fflush(stdout);
        if (!switchTab) {
            QCoreApplication::quit();
            return;
        }
        auto *pages = window->findChild<QTabWidget *>(QStringLiteral("PageControl1"));
        windowBefore = window->winId();
        switched = monotonicNs();
        pages->tabBar()->setCurrentIndex(1);
        switchNs = monotonicNs() - switched;
        sameWindow = window->winId() == windowBefore;
        watch.start();
        QObject *browser = window->findChild<QObject *>(QStringLiteral("WebBrowser1"));
        if (!browser || qstrcmp(browser->metaObject()->className(), "QWebEngineView") != 0) {
            // The tab shows its note instead (no engine, or root with the sandbox on).
            std::printf("no_page=1\n");
            switched = 0;
            QCoreApplication::quit();
            return;
        }
        QObject::connect(browser, SIGNAL(loadFinished(bool)), &app, SLOT(quit()));
    });
    idle.start();

    const int code = QApplication::exec();
    if (switchTab && switched) {
        QList<int> helpers;
        descendants(int(getpid()), helpers);
        long helpersKb = 0;
        for (int pid : std::as_const(helpers))
            helpersKb += statusKb(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS:");
        std::printf("loaded_ms=%.1f switch_ms=%.1f same_window=%d hwm_kb=%ld helpers=%lld helpers_rss_kb=%ld\n",
                    (monotonicNs() - switched) / 1e6, switchNs / 1e6, int(sameWindow),
                    statusKb(QStringLiteral("/proc/self/status"), "VmHWM:"), qlonglong(helpers.size()), helpersKb);
    }
    window.reset();
    return code;
}
