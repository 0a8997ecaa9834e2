// The program's icon: the PNGs kept in the tree are what the SVG draws, the
// Windows icon file shows the same picture, and the running program uses it
// for its window under its desktop id.

#include "application.h"
#include "resfile.h"
#include "window/tform1.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace res;

namespace {

QString iconFile(const QString &name) { return QStringLiteral(WAYBILL_ICON_DIR "/") + name; }

QImage png16() { return QImage(iconFile(QStringLiteral("waybillgen-16.png"))); }

void addSizeRows()
{
    QTest::addColumn<int>("size");
    for (int size : {16, 32, 48, 64, 128, 256})
        QTest::addRow("%d px", size) << size;
}

} // namespace

class IconTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pngMatchesSvg_data() { addSizeRows(); }

    // Rendering the SVG again gives the PNG that ships, so the two cannot drift.
    void pngMatchesSvg()
    {
        QFETCH(int, size);
        const QImage shipped(iconFile(QStringLiteral("waybillgen-%1.png").arg(size)));
        QCOMPARE(shipped.size(), QSize(size, size));
        QVERIFY(shipped.hasAlphaChannel());

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString out = dir.filePath(QStringLiteral("icon.png"));
        QProcess render;
        render.start(QStringLiteral(WAYBILL_RSVG_CONVERT),
                     {QStringLiteral("--width"), QString::number(size), QStringLiteral("--height"), QString::number(size),
                      iconFile(QStringLiteral("waybillgen.svg")), QStringLiteral("--output"), out});
        QVERIFY2(render.waitForFinished(60000), qPrintable(render.errorString()));
        QCOMPARE(render.exitCode(), 0);
        // The drawing sits on whole pixels, so any renderer gives the same picture; allow rounding.
        QCOMPARE(differingPixels(QImage(out), shipped, 2), 0);
    }

    // MAINICON as the Windows build takes it from the tree: three 16 x 16
    // images at 4, 8 and 32 bits per pixel, each with the 16-pixel picture.
    void windowsIconFile()
    {
        QFile file(iconFile(QStringLiteral("waybillgen.ico")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray d = file.readAll();
        QCOMPARE(u16(d, 0), 0u);
        QCOMPARE(u16(d, 2), 1u);
        QCOMPARE(u16(d, 4), 3u);
        qsizetype end = 6 + 3 * 16;
        for (int i = 0; i < 3; ++i) {
            const qsizetype at = 6 + 16 * i;
            const quint32 bits = u16(d, at + 6);
            QCOMPARE(bits, (QList<quint32>{4, 8, 32}).at(i));
            QCOMPARE(quint8(d[at]), quint8(16));
            QCOMPARE(quint8(d[at + 1]), quint8(16));
            const quint32 bytes = u32(d, at + 8), offset = u32(d, at + 12);
            QCOMPARE(qsizetype(offset), end); // images follow one another, nothing in between
            end = offset + bytes;
            const QImage image = decodeIconDib(d.mid(offset, bytes));
            QVERIFY2(!image.isNull(), qPrintable(QStringLiteral("image %1 is not a 16 x 16 icon DIB").arg(i)));
            QCOMPARE(differingPixels(image, png16()), 0);
        }
        QCOMPARE(end, d.size());
    }

    // The window and the taskbar get the icon at every size, and the desktop
    // knows the running program by its desktop entry.
    void windowIcon()
    {
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral(WAYBILL_APP_ID));
        const QIcon icon = QApplication::windowIcon();
        const QList<QSize> sizes = icon.availableSizes();
        for (int size : {16, 32, 48, 64, 128, 256})
            QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QStringLiteral("no %1 px image").arg(size)));

        TForm1 window;
        const QImage shown = window.windowIcon().pixmap(QSize(16, 16)).toImage();
        QCOMPARE(differingPixels(shown, png16()), 0);
        const QImage large = window.windowIcon().pixmap(QSize(256, 256)).toImage();
        QCOMPARE(differingPixels(large, QImage(iconFile(QStringLiteral("waybillgen-256.png")))), 0);
    }
};

int main(int argc, char **argv)
{
    Application app(argc, argv);
    IconTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "icon_test.moc"
