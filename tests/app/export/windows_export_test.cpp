// The export of the Windows build, through the window: the list in the
// system's active ANSI code page (ctest runs this under a Chinese locale, code
// page 936, and an English one, 1252, and names the one it expects in
// WAYBILL_EXPECT_ACP), CR LF line ends, and a read-only file refused in the
// error box with the system's wording, the file left as it was.
#include "guitest.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <windows.h>

#include <optional>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The system's wording of an error in the user's language, as the export
// message ends: without trailing blanks, line breaks and periods.
QString systemText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = QString::fromWCharArray(buffer, int(n));
    ::LocalFree(buffer);
    while (!text.isEmpty() && QStringLiteral(" \r\n.").contains(text.back()))
        text.chop(1);
    return text;
}

} // namespace

class WindowsExportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // ctest names the code page each run must have: without its locale
        // Wine falls back to 1252, and both runs would test 1252 alone.
        const QByteArray expected = qgetenv("WAYBILL_EXPECT_ACP");
        if (!expected.isEmpty())
            QCOMPARE(QByteArray::number(uint(::GetACP())), expected);
        // The hook answers Qt's own dialog; Windows' dialog is never shown here.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }
    void init()
    {
        QVERIFY(dir.emplace().isValid());
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
    }
    void cleanup()
    {
        catcher.reset();
        window.reset();
        dir.reset();
    }

    void fileHoldsTheListInTheCodePage_data()
    {
        QTest::addColumn<bool>("overviewRun");
        QTest::addColumn<QString>("typed");
        // The bytes by active code page.
        QTest::addColumn<QByteArray>("cp936");
        QTest::addColumn<QByteArray>("cp1252");

        const QByteArray overview("107346300977\r\n107346300986\r\n107346300995\r\n\r\n");
        QTest::newRow("overview run, 44 bytes") << true << QString() << overview << overview;
        QTest::newRow("empty list") << false << QString() << QByteArray() << QByteArray();
        QTest::newRow("chinese and accents") << false << QStringLiteral("顺丰 é\n单号€")
                                             << QByteArray("\xCB\xB3\xB7\xE1 \xA8\xA6\r\n\xB5\xA5\xBA\xC5\x80")
                                             << QByteArray("?? \xE9\r\n??\x80");
        QTest::newRow("no final line break")
            << true << QStringLiteral("x") << overview + "x" << overview + "x";
    }

    void fileHoldsTheListInTheCodePage()
    {
        QFETCH(bool, overviewRun);
        QFETCH(QString, typed);
        QFETCH(QByteArray, cp936);
        QFETCH(QByteArray, cp1252);

        const UINT acp = ::GetACP();
        if (acp != 936 && acp != 1252)
            QSKIP(qPrintable(QStringLiteral("no bytes given for code page %1").arg(acp)));
        if (overviewRun) {
            child<QLineEdit>(window.get(), "Edit2")->setText(QStringLiteral("107346300968"));
            child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("3"));
            QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
        }
        if (!typed.isEmpty()) {
            memo()->moveCursor(QTextCursor::End);
            memo()->insertPlainText(typed);
        }
        const QString before = memo()->toPlainText();

        const QString target = dir->filePath(QStringLiteral("list.txt"));
        exportAs(target);

        QCOMPARE(readAll(target), acp == 936 ? cp936 : cp1252);
        QCOMPARE(catcher->texts(), QStringList());
        QCOMPARE(memo()->toPlainText(), before);
        QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("list.txt")});
    }

    void readOnlyFileIsRefusedAndKept()
    {
        const QString target = QDir::toNativeSeparators(dir->filePath(QStringLiteral("old.txt")));
        const QByteArray old("old contents\r\n");
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(old);
        }
        QVERIFY(::SetFileAttributesW(reinterpret_cast<const wchar_t *>(target.utf16()), FILE_ATTRIBUTE_READONLY));
        memo()->setPlainText(QStringLiteral("107346300977\n"));

        exportAs(target);

        QCOMPARE(catcher->texts(),
                 QStringList{QStringLiteral("Cannot create file \"%1\". %2.").arg(target, systemText(ERROR_ACCESS_DENIED))});
        QCOMPARE(catcher->boxes.front().icon, QMessageBox::Critical);
        QCOMPARE(readAll(target), old);
        QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("old.txt")});
        ::SetFileAttributesW(reinterpret_cast<const wchar_t *>(target.utf16()), FILE_ATTRIBUTE_NORMAL);
    }

private:
    QPlainTextEdit *memo() const { return child<QPlainTextEdit>(window.get(), "Memo1"); }

    // Presses "导出" and saves under `target` in the dialog.
    void exportAs(const QString &target)
    {
        int shown = 0;
        catcher->onDialog = [&](QDialog &dialog) {
            ++shown;
            auto *files = qobject_cast<QFileDialog *>(&dialog);
            if (!files)
                return int(QDialog::Rejected);
            child<QLineEdit>(files, "fileNameEdit")->setText(target);
            child<QDialogButtonBox>(files, "buttonBox")->button(QDialogButtonBox::Save)->click();
            return files->result();
        };
        QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
        QTRY_VERIFY(!window->isRunning());
        catcher->onDialog = nullptr;
        QCOMPARE(shown, 1);
    }

    std::optional<QTemporaryDir> dir;
    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

WAYBILL_GUI_TEST_MAIN(WindowsExportTest)
#include "windows_export_test.moc"
