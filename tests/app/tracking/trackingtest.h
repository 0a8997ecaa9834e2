#pragma once

// Helpers of the tracking tests that run the program's own loading of the web
// engine (they do not link the engine themselves).

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

#include <unistd.h>

namespace trackingtest {

// Whether the web engine's library is mapped into this process.
inline bool engineLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

// The files mapped into this process whose name contains `part`.
inline QStringList mappedFiles(const QString &part)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList found;
    if (!maps.open(QIODevice::ReadOnly))
        return found;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype slash = line.indexOf('/');
        const QString file = slash < 0 ? QString() : QString::fromLocal8Bit(line.mid(slash));
        if (file.contains(part) && !found.contains(file))
            found << file;
    }
    return found;
}

// The programs run by the descendants of this process (the engine's helper
// processes are its children and grandchildren).
inline QStringList descendantPrograms()
{
    QStringList programs;
    QList<int> parents{int(getpid())};
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    while (!parents.isEmpty()) {
        const int parent = parents.takeFirst();
        for (const QString &entry : entries) {
            bool ok = false;
            const int pid = entry.toInt(&ok);
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!ok || !stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // "pid (name) state ppid ...": the name may hold spaces and parentheses.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.value(1).toInt() != parent)
                continue;
            parents << pid;
            programs << QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        }
    }
    return programs;
}

// The request recorder (tracking_recorder.cpp), loaded only once the program
// has made its engine view.
class Recorder {
public:
    explicit Recorder(const QString &path) : library_(path) {}

    // Starts recording the requests of `view`; false when the module failed.
    bool install(QWidget *view)
    {
        auto installer = reinterpret_cast<void (*)(QWidget *)>(library_.resolve("waybillRecorderInstall"));
        if (!installer)
            return false;
        installer(view);
        return true;
    }

    QByteArrayList urls()
    {
        QByteArrayList found;
        if (auto read = reinterpret_cast<void (*)(QByteArrayList *)>(library_.resolve("waybillRecorderUrls")))
            read(&found);
        return found;
    }

    QString error() const { return library_.errorString(); }

private:
    QLibrary library_;
};

} // namespace trackingtest
