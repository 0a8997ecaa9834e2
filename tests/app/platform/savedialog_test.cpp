// The save dialog of the export as the user meets it: the system's own where
// there is one (Windows), Qt's otherwise, shown for real and answered.
#include "guitest.h"
#include "nativeui.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTreeView>

#include <memory>
#include <optional>

class SaveDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
    }
    void cleanup()
    {
        catcher.reset();
        window.reset();
    }
    void nextExportOffersTheWholePath_data();
    void nextExportOffersTheWholePath();
    void firstExportStartsInTheKeptFolderOrDocuments_data();
    void firstExportStartsInTheKeptFolderOrDocuments();
    void columnsAreReadable();

private:
    // Presses "导出" and answers the dialog; true when it was shown once.
    bool exportAnswering(bool save, const QString &typed = {})
    {
        int shown = 0;
        catcher->onDialog = [&](QDialog &dialog) {
            ++shown;
            auto *files = qobject_cast<QFileDialog *>(&dialog);
            return files ? answerFileDialog(*files, save, typed) : int(QDialog::Rejected);
        };
        QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
        catcher->onDialog = nullptr;
        return shown == 1;
    }

    // The file's text, without the byte-order mark a UTF-8 code page adds.
    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return "(no file)";
        const QByteArray bytes = file.readAll();
        return bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
    }

    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

void SaveDialogTest::nextExportOffersTheWholePath_data()
{
    // Where the first export went (under Wine C: is the prefix's drive and
    // Z: the host's root), and whether a cancelled dialog came in between.
    QTest::addColumn<QString>("folderTemplate");
    QTest::addColumn<bool>("cancelBetween");
#ifdef Q_OS_WIN
    const QString first = QDir::tempPath() + QStringLiteral("/waybill-XXXXXX"); // C:\users\...\Temp
    const QString second = QStringLiteral("Z:/tmp/waybill-XXXXXX");
    QTest::newRow("a folder on C:") << first << false;
    QTest::newRow("a folder on C:, a cancelled dialog between") << first << true;
    QTest::newRow("a folder on Z:") << second << false;
    QTest::newRow("a folder on Z:, a cancelled dialog between") << second << true;
#else
    const QString first = QDir::tempPath() + QStringLiteral("/waybill-XXXXXX");
    const QString second = QDir::tempPath() + QStringLiteral("/导出 单号-XXXXXX");
    QTest::newRow("a folder") << first << false;
    QTest::newRow("a folder, a cancelled dialog between") << first << true;
    QTest::newRow("a folder with a blank and Chinese in its name") << second << false;
    QTest::newRow("a folder with a blank and Chinese in its name, a cancelled dialog between") << second << true;
#endif
}

void SaveDialogTest::nextExportOffersTheWholePath()
{
    QFETCH(QString, folderTemplate);
    QFETCH(bool, cancelBetween);
    QTemporaryDir folder(folderTemplate);
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    const QString target = QDir::toNativeSeparators(folder.filePath(QStringLiteral("test1.txt")));
    auto *memo = child<QPlainTextEdit>(window.get(), "Memo1");

    // The first export: the path typed whole, without its extension.
    memo->setPlainText(QStringLiteral("107346300977\n"));
    QVERIFY(exportAnswering(true, QDir::toNativeSeparators(folder.filePath(QStringLiteral("test1")))));
    QCOMPARE(window->SaveDialog1->FileName, target);
    QCOMPARE(contents(target), QByteArray("107346300977\r\n"));

    if (cancelBetween) {
        memo->setPlainText(QStringLiteral("cancelled\n"));
        QVERIFY(exportAnswering(false));
        QCOMPARE(window->SaveDialog1->FileName, target);
        QCOMPARE(contents(target), QByteArray("107346300977\r\n"));
    }

    // The next export: Save on what the dialog offers writes the same file.
    memo->setPlainText(QStringLiteral("107346300986\n"));
    QVERIFY(exportAnswering(true));
    QCOMPARE(window->SaveDialog1->FileName, target);
    QCOMPARE(contents(target), QByteArray("107346300986\r\n"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("test1.txt")});
    QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("test1.txt"))));
}

// A run's first export opens in the folder of the last run's last export
// while it is there, else in the user's documents; never in the working or
// the program's folder.
void SaveDialogTest::firstExportStartsInTheKeptFolderOrDocuments_data()
{
    QTest::addColumn<QString>("kept"); // "none", "there", "gone"
    QTest::newRow("nothing kept") << QStringLiteral("none");
    QTest::newRow("kept folder there") << QStringLiteral("there");
    QTest::newRow("kept folder gone") << QStringLiteral("gone");
}

void SaveDialogTest::firstExportStartsInTheKeptFolderOrDocuments()
{
    QFETCH(QString, kept);
    const auto keptSettings = [] {
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("waybillgen"),
                                           QStringLiteral("waybillgen"));
    };
    keptSettings()->clear(); // what earlier tests exported
    const auto startFolder = [this] {
        QString folder;
        catcher->onDialog = [&folder](QDialog &dialog) {
            if (auto *files = qobject_cast<QFileDialog *>(&dialog))
                folder = QFileInfo(files->directory().absolutePath()).canonicalFilePath();
            return int(QDialog::Rejected);
        };
        QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
        catcher->onDialog = nullptr;
        return folder;
    };
    const QString documents = QFileInfo(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).isDir()
        ? QFileInfo(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).canonicalFilePath()
        : QFileInfo(QDir::homePath()).canonicalFilePath();

    // The last run's export.
    auto last = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/上次 导出-XXXXXX"));
    QVERIFY(last->isValid());
    const QString lastFolder = QFileInfo(last->path()).canonicalFilePath();
    if (kept != QLatin1String("none")) {
        child<QPlainTextEdit>(window.get(), "Memo1")->setPlainText(QStringLiteral("107346300977\n"));
        QVERIFY(exportAnswering(true, QDir::toNativeSeparators(last->filePath(QStringLiteral("list.txt")))));
        if (kept == QLatin1String("gone"))
            last.reset();
    }

    // The next run.
    window = shownWindow();
    QCOMPARE(window->SaveDialog1->FileName, QString());
    QCOMPARE(startFolder(), kept == QLatin1String("there") ? lastFolder : documents);
    // Cancelled, the dialog keeps nothing; the next opens where it did.
    QCOMPARE(startFolder(), kept == QLatin1String("there") ? lastFolder : documents);
    keptSettings()->clear();
}

void SaveDialogTest::columnsAreReadable()
{
    // The size, type and date of a file each show whole in their column.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile file(folder.filePath(QStringLiteral("清单.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(25 * 1024, '7'));
    file.close();
    window->SaveDialog1->FileName = QDir::toNativeSeparators(file.fileName());

    // Qt's own dialog, as it stands in for a system dialog that fails to open.
    const bool native = !QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs);
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    const auto restore = qScopeGuard([native] { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, !native); });
    QStringList faults;
    bool widgets = false;
    catcher->onDialog = [&](QDialog &dialog) {
        auto *view = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
        if (!view)
            return int(QDialog::Rejected); // the system's own dialog
        widgets = true;
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog))
            faults << QStringLiteral("the dialog was not shown");
        // The folder is read on a thread of the dialog's own.
        if (!QTest::qWaitFor([view] { return view->model()->rowCount(view->rootIndex()) > 0; }, 10000))
            faults << QStringLiteral("the folder's files never showed");
        QHeaderView *header = view->header();
        for (int column = 1; column < header->count(); ++column) {
            if (header->isSectionHidden(column))
                continue;
            int needed = 0;
            QStyleOptionViewItem option;
            option.initFrom(view);
            option.font = view->font();
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                const QModelIndex index = view->model()->index(row, column, view->rootIndex());
                needed = qMax(needed, view->itemDelegate()->sizeHint(option, index).width());
            }
            if (header->sectionSize(column) < needed)
                faults << QStringLiteral("column %1 is %2 wide for %3").arg(column).arg(header->sectionSize(column)).arg(needed);
            if (header->sectionViewportPosition(column) + header->sectionSize(column) > view->viewport()->width())
                faults << QStringLiteral("column %1 reaches out of the view").arg(column);
        }
        if (header->sectionSize(0) < view->fontMetrics().horizontalAdvance(QStringLiteral("清单.txt")))
            faults << QStringLiteral("the name column is %1 wide").arg(header->sectionSize(0));
        const QString shots = qEnvironmentVariable("WAYBILL_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            dialog.grab().save(QDir(shots).filePath(QStringLiteral("save dialog.png")));
        dialog.hide();
        return int(QDialog::Rejected);
    };
    QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
    catcher->onDialog = nullptr;
    QVERIFY(widgets);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

WAYBILL_GUI_TEST_MAIN(SaveDialogTest)
#include "savedialog_test.moc"
