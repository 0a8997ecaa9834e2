/*
 * Drives the export button through the real window and checks the bytes left on disk, the messages
 * shown and the state of the window afterwards. Each test gets a fresh folder, window and dialog
 * catcher from init(), and exportAs() presses the button and answers the file dialog. Short lists
 * are on disk when it returns; long ones go on in a writer thread, which tests hold through hooks
 * so that a stop, a close or an edit falls at a known moment. The hooks are global, so cleanup()
 * clears them. Rows tied to a locale run again in a child process through runsHere().
 */
#include "guitest.h"

#include "codepage.h"
#include "exception.h"
#include "export/export.h"
#include "filecalls.h"
#include "qtext.h"
#include "platform/savedialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>

#include <QProgressBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <clocale>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Expected at the start of each UTF-8 export, the one of an empty list included.
const QByteArray kBom("\xEF\xBB\xBF");
// What generate() with 107346300968 and 3 leaves in the file: the start number itself is not
// listed, each number ends its line, and one empty line closes the run.
const QByteArray kOverview("107346300977\r\n107346300986\r\n107346300995\r\n\r\n");

// A file that cannot be opened gives a text of its own, so a row that expects an empty file still
// fails when no file was written.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Opened without the Text flag, so the "\r\n" in the test data reaches the disk as given.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Hidden and system entries are listed too, so a temporary file left beside the target, or a FIFO,
// shows up. The names come sorted, which lets tests compare against a fixed list.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// What the save dialog looked like when it opened.
struct SeenDialog {
    // The first two values and asksBeforeOverwrite start as the opposite of what the tests expect,
    // so a dialog that was not shown cannot pass for a correct one.
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    QFileDialog::FileMode fileMode = QFileDialog::ExistingFile;
    QStringList filters;
    QString selectedFilter;
    QString suffix;
    bool asksBeforeOverwrite = true;
    // The name box holds what the user reads, such as "numbers.txt"; `offered` is the full path of
    // the first selected file.
    QString nameBox;
    QString offered;
};

// Writes may not grow a file past `bytes` while this lives; the signal
// that would kill the process is ignored, so the write itself fails.
class FileSizeLimit {
public:
    // The old limit and handler are saved first, and the signal is ignored before the limit drops,
    // so no write in between can end the process. Both settings belong to the whole process, so
    // the writer thread is held to them as well.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        // Just the soft limit is lowered. The hard limit stays, because an ordinary process could
        // not raise it again in the destructor.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the handler comes back; the other way round, a write in between
    // could still meet the low limit and be killed by the signal.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    // A copy would put the saved settings back a second time, possibly while another limit is in
    // force.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// A list longer than the export writes at once: `lines` numbers of 12 digits.
QString longList(int lines)
{
    QString text;
    // 12 digits and the line break make 13 characters a line. Adding up to 300000 to the start
    // keeps the number at 12 digits, so tests can work out sizes from the line count.
    text.reserve(lines * 13);
    for (int i = 0; i < lines; ++i)
        text += QString::number(107346300968LL + i) + u'\n';
    return text;
}

// The export file of `list` (typed with '\n' line ends) in the active code page.
QByteArray exportFileOf(QString list)
{
    // `list` is a copy, so the caller's text keeps its '\n' and can still be compared with the
    // memo afterwards.
    list.replace(u'\n', QStringLiteral("\r\n"));
    return QByteArray::fromStdString(core::exportBytes(toU16(list), core::CodePage::active()));
}

// The program reads its code page once at start, so a row meant for another
// locale runs again in a child process started in that locale. Returns true
// in the process that should run the row (the child, or this one when the
// locale is already in effect); in the parent, `failure` tells how the child did.
bool runsHere(const QByteArray &locale, QString &failure, const QByteArray &locpath = {})
{
    // The marker names the locale a child was started for. It is what stops the child from
    // starting a child of its own when it reaches this call again.
    const QByteArray marker = qgetenv("WAYBILL_TEST_LOCALE");
    // Without a marker the row runs in place when LC_ALL is exactly "C"; a C locale that comes
    // from LANG or from no setting at all still goes through a child.
    if (marker == locale || (marker.isEmpty() && locale == "C" && qgetenv("LC_ALL") == "C"))
        return true;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(locale));
    env.insert(QStringLiteral("WAYBILL_TEST_LOCALE"), QString::fromLatin1(locale));
    if (!locpath.isEmpty())
        env.insert(QStringLiteral("LOCPATH"), QString::fromLocal8Bit(locpath));
    QProcess child;
    child.setProcessEnvironment(env);
    // Error output is merged in, so a crash message of the child ends up in `failure` along with
    // the test log.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // "function:tag" makes the child run this one row. For a test without data rows the tag is
    // empty, and the line looked for below then ends in "::function()".
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    child.start(QCoreApplication::applicationFilePath(), {function + u':' + tag});
    // The row counts as passed only when the child ran it and said so: a
    // child that cannot start, ends badly or runs nothing is a failure too.
    const bool finished = child.waitForFinished(120000);
    const QString output = QString::fromLocal8Bit(child.readAll());
    // Both values are filled in by one call, so a '%' followed by a digit in a row's tag would not
    // be taken for a place marker.
    const QString passed = QStringLiteral("::%1(%2)").arg(function, tag);
    const QString name = QString::fromLatin1(locale);
    if (!finished)
        failure = QStringLiteral("the child in %1 did not finish (%2): ").arg(name, child.errorString());
    else if (child.exitStatus() != QProcess::NormalExit)
        failure = QStringLiteral("the child in %1 crashed: ").arg(name);
    else if (child.exitCode() != 0)
        failure = QStringLiteral("the child in %1 ended with status %2: ").arg(name).arg(child.exitCode());
    else if (!std::ranges::any_of(output.split(u'\n'), [&](const QString &line) {
                 // A line such as "PASS   : ExportTest::fileHoldsTheList(empty list)" counts. Its
                 // end is compared, not just its start, because initTestCase and cleanupTestCase
                 // print PASS lines too.
                 return line.startsWith(QStringLiteral("PASS   : ")) && line.trimmed().endsWith(passed);
             }))
        failure = QStringLiteral("the child in %1 did not pass the row: ").arg(name);
    if (!failure.isEmpty())
        failure += output;
    // False with an empty `failure` means that the child passed the row. Callers check `failure`
    // and return, so the body of the row runs in one process, not in both.
    return false;
}

// Holds the export's writer before piece `at` (counted from 0) until let go
// or until the export is asked to stop, so a test acts while it is surely
// unfinished.
struct WriterGate {
    explicit WriterGate(int at = 0) : at(at) {}
    // The hook holds a share of the gate, because the writer may still be inside it when the test
    // function has returned and dropped its own pointer.
    void install(std::shared_ptr<WriterGate> self)
    {
        exporting::testing::setPieceHook([self](const std::atomic<bool> &stop) {
            // Each piece raises the counter, but just the one numbered `at` waits; later pieces
            // pass even while `open` is still false.
            if (self->reached++ != self->at)
                return;
            self->holding = true;
            // Watching `stop` as well lets a cancelled or abandoned export end without the test
            // opening the gate.
            while (!self->open && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            self->holding = false;
        });
    }
    const int at;
    // Shared between the writer thread, which sets the first two, and the test, which reads
    // `holding` and sets `open`.
    std::atomic<int> reached = 0;
    std::atomic<bool> holding = false;
    std::atomic<bool> open = false;
};

// Call this before exportAs(): a hook installed later could miss the piece it is meant to stop at.
std::shared_ptr<WriterGate> holdWriter(int at = 0)
{
    auto gate = std::make_shared<WriterGate>(at);
    gate->install(gate);
    return gate;
}

// The state of the target before the export: no file, a file with old contents, or such a file
// that also has a hard link as a second name.
enum class Target { NewName, Existing, SecondLink };
// What has to be under the target's name afterwards; expectLeft() checks it.
enum class Left { TheList, TheOldFile, NoFile };

} // namespace

// Needed to use the enums as test data columns. The macro specializes a Qt template, so it stands
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Left)

class ExportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The toolkit's file dialog keeps its own settings; keep them out of
        // the user's configuration.
        QVERIFY(config.isValid());
        // Set once, before init() makes the first window, so that no dialog has read the user's
        // own settings by then.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    }
    void init()
    {
        // Runs before each data row as well, so rows share neither files nor a remembered export
        // path.
        QVERIFY(dir.emplace().isValid());
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
    }
    void cleanup()
    {
        catcher.reset();
        window.reset(); // ends any export still running
        // Hooks are cleared after the window is gone, since an export it still had running could
        // be calling them. The folder goes last for the same reason: that export could have a file
        // open in it.
        exporting::testing::setPieceHook({});
        exporting::testing::setThreadStarter({});
        core::fileCallHook = nullptr;
        dir.reset();
    }

    void fileHoldsTheList_data();
    void fileHoldsTheList();
    void unrepresentableCharacters_data();
    void unrepresentableCharacters();
    void underGeneratedLocale_data();
    void underGeneratedLocale();
    void dialogSettingsAndCancel();
    void secondExportOffersTheSamePath();
    void failureKeepsTheOldFile_data();
    void failureKeepsTheOldFile();
    void folderInPlaceOfTheFile();
    void longListIsWrittenWhileTheWindowRuns();
    void closingDuringALongExport_data();
    void closingDuringALongExport();
    void cancellingALongExport_data();
    void cancellingALongExport();
    void closingAfterStoppingAnExport();
    void progressTellsWhatIsWritten_data();
    void progressTellsWhatIsWritten();
    void threadThatCannotStartIsReported_data();
    void threadThatCannotStartIsReported();
    void longExportFailureKeepsTheOldFile();
    void stoppingAWriteNobodyReads_data();
    void stoppingAWriteNobodyReads();
    void stoppingWhileSaving_data();
    void stoppingWhileSaving();

private:
    QString path(const QString &name) const { return dir->filePath(name); }
    QPlainTextEdit *memo() const { return child<QPlainTextEdit>(window.get(), "Memo1"); }

    // Presses "导出"; the dialog is answered by typing `typed` into its name
    // box and pressing Save, by pressing Save on what it offers when `typed`
    // is empty, or by cancelling when `cancel` is set.
    SeenDialog exportAs(const QString &typed, bool cancel = false)
    {
        SeenDialog seen;
        int shown = 0;
        // The catcher calls this while the click below is still being handled, so the locals it
        // refers to are alive. It is taken off again before they go.
        catcher->onDialog = [&](QDialog &dialog) {
            ++shown;
            auto *fd = qobject_cast<QFileDialog *>(&dialog);
            // Some other dialog is turned away and leaves `seen` at its starting values, which the
            // checks on the settings then refuse.
            if (!fd)
                return int(QDialog::Rejected);
            seen.mode = fd->acceptMode();
            seen.fileMode = fd->fileMode();
            seen.filters = fd->nameFilters();
            seen.selectedFilter = fd->selectedNameFilter();
            seen.suffix = fd->defaultSuffix();
            seen.asksBeforeOverwrite = !fd->testOption(QFileDialog::DontConfirmOverwrite);
            seen.offered = fd->selectedFiles().value(0);
            // "fileNameEdit" and "buttonBox" are the object names inside Qt's own file dialog, so
            // this works with that dialog and not with a native one of the desktop.
            auto *nameBox = child<QLineEdit>(fd, "fileNameEdit");
            seen.nameBox = nameBox->text();
            // A dialog that asks before overwriting is cancelled as well, because Save could then
            // raise a second box inside this handler. The test fails on the missing or unchanged
            // file instead.
            if (cancel || seen.asksBeforeOverwrite) {
                child<QDialogButtonBox>(fd, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
                return fd->result();
            }
            if (!typed.isEmpty())
                nameBox->setText(typed);
            child<QDialogButtonBox>(fd, "buttonBox")->button(QDialogButtonBox::Save)->click();
            return fd->result();
        };
        QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
        catcher->onDialog = nullptr;
        // A warning and no failure: the caller's own checks on files and messages decide the
        // result, and this line explains it in the log.
        if (shown != 1)
            qWarning("the save dialog was shown %d times", shown);
        return seen;
    }

    // Both boxes are emptied first, so the result does not depend on what they held before. The
    // number goes into Edit2 and the quantity into Edit1.
    void generate(const QString &number, const QString &quantity)
    {
        auto *edit2 = child<QLineEdit>(window.get(), "Edit2");
        auto *edit1 = child<QLineEdit>(window.get(), "Edit1");
        edit2->clear();
        edit1->clear();
        QTest::keyClicks(edit2, number);
        QTest::keyClicks(edit1, quantity);
        QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    }

    // What an input method hands over for a character no key carries.
    static void commit(QWidget *target, const QString &text)
    {
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(target, &event);
    }

    // Types at the end of the list: '\n' is Enter, '\b' Backspace, U+2028
    // Shift+Enter, anything else itself.
    void typeAtEnd(const QString &keys)
    {
        QPlainTextEdit *m = memo();
        m->setFocus();
        // Moving to the end first makes the keys append wherever the cursor was, and lets '\b'
        // take away the last characters of the list.
        m->moveCursor(QTextCursor::End);
        // The loop goes by UTF-16 unit, so a character outside the BMP would arrive as two halves.
        // The texts typed in these tests stay inside it.
        for (const QChar c : keys) {
            if (c == u'\n')
                QTest::keyClick(m, Qt::Key_Return);
            else if (c == u'\b')
                QTest::keyClick(m, Qt::Key_Backspace);
            else if (c == QChar::LineSeparator)
                QTest::keyClick(m, Qt::Key_Return, Qt::ShiftModifier);
            else if (c.unicode() < 0x80)
                QTest::keyClicks(m, QString(c));
            else
                commit(m, QString(c));
        }
    }

    // Makes the target of `kind` (old contents "old\r\n"); returns its path.
    QString makeTarget(Target kind)
    {
        const QString target = path(QStringLiteral("list.txt"));
        if (kind != Target::NewName)
            writeAll(target, "old\r\n");
        // The file has been written by now, as a hard link needs an existing file. Afterwards
        // list.txt and other.txt are two names for the same contents.
        if (kind == Target::SecondLink)
            link(QFile::encodeName(target).constData(), QFile::encodeName(path(QStringLiteral("other.txt"))).constData());
        return target;
    }
    // Whether what the target holds is what `left` says.
    void expectLeft(const QString &target, Left left, const QString &list)
    {
        // `list` is the text with '\n' line ends and is used for TheList alone; the old contents
        // are the ones makeTarget() writes.
        switch (left) {
        case Left::TheList:
            QCOMPARE(readAll(target), exportFileOf(list));
            break;
        case Left::TheOldFile:
            QCOMPARE(readAll(target), QByteArray("old\r\n"));
            break;
        case Left::NoFile:
            QVERIFY(!QFileInfo::exists(target));
            break;
        }
    }
    // The window takes commands and edits again.
    void expectUsable()
    {
        // Checks the state after an export has ended in whatever way: the export is over, the list
        // can be edited and the three command buttons respond.
        QVERIFY(!window->isExporting());
        QVERIFY(!memo()->isReadOnly());
        for (const char *button : {"Button1", "Button2", "Button3"})
            QVERIFY2(child<QPushButton>(window.get(), button)->isEnabled(), button);
    }

    // Kept apart from `dir`, so the toolkit's settings do not turn up in entries(), and kept for
    // all tests rather than remade for each.
    QTemporaryDir config;
    // Optional so that emplace() and reset() can make and delete a folder for each row.
    std::optional<QTemporaryDir> dir;
    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

void ExportTest::fileHoldsTheList_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<bool>("overviewRun");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("bytes");

    const QString none;
    // The same run is expected twice: as plain bytes in the C locale, and with the three leading
    // bytes in UTF-8.
    QTest::newRow("overview run") << QByteArray("C") << true << none << kOverview;
    QTest::newRow("overview run, UTF-8") << QByteArray("C.UTF-8") << true << none << kBom + kOverview;
    QTest::newRow("empty list") << QByteArray("C") << false << none << QByteArray();
    QTest::newRow("empty list, UTF-8") << QByteArray("C.UTF-8") << false << none << kBom;
    // The run ends in two line breaks, one after the last number and one for the empty line. Two
    // Backspaces take both away, so the file ends in the last digit.
    QTest::newRow("final break removed by hand")
        << QByteArray("C") << true << QStringLiteral("\b\b")
        << QByteArray("107346300977\r\n107346300986\r\n107346300995");
    // The cursor stands on the line after the empty one, so the typed number follows the whole
    // run, empty line included.
    QTest::newRow("line added by hand")
        << QByteArray("C") << true << QStringLiteral("12345\n") << kOverview + "12345\r\n";
    QTest::newRow("typed lines without final break")
        << QByteArray("C") << false << QStringLiteral("a1\n\nb2") << QByteArray("a1\r\n\r\nb2");
    QTest::newRow("typed lines with final break")
        << QByteArray("C") << false << QStringLiteral("a1\nb2\n") << QByteArray("a1\r\nb2\r\n");
    QTest::newRow("shift+enter is a line end")
        << QByteArray("C") << false << QStringLiteral("a1\u2028b2") << QByteArray("a1\r\nb2");
    // 200 digits do not fit the width of the memo. The breaks it shows are for display alone and
    // must not reach the file.
    QTest::newRow("line wrapped for display stays one line")
        << QByteArray("C") << false << QString(200, u'7') << QByteArray(200, '7');
    QTest::newRow("chinese, UTF-8")
        << QByteArray("C.UTF-8") << false << QStringLiteral("顺丰 é\n")
        << kBom + QByteArray("\xE9\xA1\xBA\xE4\xB8\xB0 \xC3\xA9\r\n");
    // Each of the three characters outside ASCII becomes one '?', while the space between them
    // stays.
    QTest::newRow("chinese in an ASCII locale")
        << QByteArray("C") << false << QStringLiteral("顺丰 é\n") << QByteArray("?? ?\r\n");
}

void ExportTest::fileHoldsTheList()
{
    QFETCH(QByteArray, locale);
    QFETCH(bool, overviewRun);
    QFETCH(QString, typed);
    QFETCH(QByteArray, bytes);

    QString failure;
    if (!runsHere(locale, failure)) {
        // In the parent this is the whole test: the child's verdict is taken over and nothing
        // below runs.
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    if (overviewRun)
        generate(QStringLiteral("107346300968"), QStringLiteral("3"));
    typeAtEnd(typed);
    // Kept to show that exporting leaves the list in the memo as it was.
    const QString before = memo()->toPlainText();

    const QString target = path(QStringLiteral("list.txt"));
    exportAs(target);

    QCOMPARE(readAll(target), bytes);
    // No message box may have come up, on success either.
    QCOMPARE(catcher->texts(), QStringList());
    QCOMPARE(memo()->toPlainText(), before);
    // The target is the sole entry, so no temporary file was left beside it.
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("list.txt")});
}

void ExportTest::unrepresentableCharacters_data()
{
    QTest::addColumn<QByteArray>("codePage");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    // é has a byte of its own in Latin-1, while € and 中 have none and give one '?' each; the 7
    // after them is kept.
    QTest::newRow("latin-1") << QByteArray("ISO-8859-1") << QStringLiteral("café€中7\r\n")
                             << QByteArray("caf\xE9??7\r\n");
    // This code page does have a byte for €, so just 中 is replaced.
    QTest::newRow("windows-1252") << QByteArray("CP1252") << QStringLiteral("€中é")
                                  << QByteArray("\x80?\xE9");
    // Two neighbouring characters without a GBK form give two marks; they are not merged into one.
    QTest::newRow("gbk") << QByteArray("GBK") << QStringLiteral("单号ก\u00A0x")
                         << QByteArray("\xB5\xA5\xBA\xC5??x");
    // The character takes two UTF-16 units, but the reader of the file sees one '?' for it, not
    // two.
    QTest::newRow("gbk, character outside the BMP is one ?")
        << QByteArray("GBK") << QStringLiteral("中\U0001F600中") << QByteArray("\xD6\xD0?\xD6\xD0");
    // The lone low surrogate at the start gives the three bytes of U+FFFD. The pair after the 15
    // letters must still come out as one four-byte character. The last literal is split because
    // "\x80b" would be read as a single escape.
    QTest::newRow("utf-8, pair after a stop is kept whole")
        << QByteArray("UTF-8") << QString(QChar(0xDC00)) + QString(15, u'a') + QStringLiteral("\U0001F600b")
        << kBom + "\xEF\xBF\xBD" + QByteArray(15, 'a') + "\xF0\x9F\x98\x80" "b";
    // 100000 characters with every second one replaced, so the conversion has to pick up again
    // 50000 times in one text.
    QTest::newRow("latin-1, many stops in a long text")
        << QByteArray("ISO-8859-1") << QStringLiteral("aก").repeated(50000) << QByteArray("a?").repeated(50000);
    QTest::newRow("ascii") << QByteArray("ANSI_X3.4-1968") << QStringLiteral("0123456789\r\né")
                           << QByteArray("0123456789\r\n?");
    QTest::newRow("utf-8 with lone surrogate")
        << QByteArray("UTF-8") << QString(QChar(0xD800)) + u'a' << kBom + "\xEF\xBF\xBD" "a";
    // An empty text still gives the leading bytes in UTF-8 and nothing at all in Latin-1.
    QTest::newRow("utf-8 empty") << QByteArray("UTF-8") << QString() << kBom;
    QTest::newRow("latin-1 empty") << QByteArray("ISO-8859-1") << QString() << QByteArray();
}

void ExportTest::unrepresentableCharacters()
{
    QFETCH(QByteArray, codePage);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    // The code page is passed in by name, so these rows need neither a window, a child process nor
    // an installed locale.
    QCOMPARE(QByteArray::fromStdString(core::exportBytes(toU16(text), core::CodePage(codePage.toStdString()))), bytes);
}

void ExportTest::underGeneratedLocale_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("charmap");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("bytes");

    // Source and charmap together make the name of the locale, here "zh_CN.GBK". The charmap is
    // also the code page name the child must report.
    QTest::newRow("zh_CN.GBK") << QByteArray("zh_CN") << QByteArray("GBK") << QStringLiteral("单号 ก\n123")
                               << QByteArray("\xB5\xA5\xBA\xC5 ?\r\n123");
    QTest::newRow("en_US.ISO-8859-1") << QByteArray("en_US") << QByteArray("ISO-8859-1")
                                      << QStringLiteral("café 中\n") << QByteArray("caf\xE9 ?\r\n");
}

void ExportTest::underGeneratedLocale()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, charmap);
    QFETCH(QString, typed);
    QFETCH(QByteArray, bytes);

    // A locale of its own, built into a private folder for this run; the
    // child that runs the row finds it through LOCPATH.
    const QByteArray name = source + '.' + charmap;
    // This branch is the child's. It comes before the building of the locale, so the child uses
    // the one its parent made.
    if (qgetenv("WAYBILL_TEST_LOCALE") == name) {
        QString unused;
        // The marker matches, so this returns true without starting anything, and `unused` stays
        // empty.
        QVERIFY(runsHere(name, unused));
        // Shows that the generated locale was found and is in effect; without this check the row
        // could be testing some other code page.
        QCOMPARE(QByteArray::fromStdString(core::CodePage::active().name()), charmap);
        typeAtEnd(typed);
        const QString target = path(QStringLiteral("list.txt"));
        exportAs(target);
        QCOMPARE(readAll(target), bytes);
        QCOMPARE(catcher->texts(), QStringList());
        return;
    }
    // The folder has to last until runsHere() has waited for the child, which loads its locale
    // from there.
    QTemporaryDir locales;
    QVERIFY(locales.isValid());
    const QString why = buildLocale(locales.path(), QString::fromLatin1(name));
    QVERIFY2(why.isEmpty(), qPrintable(why));

    QString failure;
    // The name is not "C" and the marker did not match above, so the parent starts a child and
    // gets false.
    QVERIFY(!runsHere(name, failure, QFile::encodeName(locales.path())));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void ExportTest::dialogSettingsAndCancel()
{
    typeAtEnd(QStringLiteral("123\n"));
    // Cancelled, so the dialog is looked at without an export being made.
    const SeenDialog seen = exportAs(QString(), true);

    QCOMPARE(seen.mode, QFileDialog::AcceptSave);
    QCOMPARE(seen.fileMode, QFileDialog::AnyFile);
    QCOMPARE(seen.filters, QStringList{QStringLiteral("文本文件(*.txt)")});
    QCOMPARE(seen.selectedFilter, QStringLiteral("文本文件(*.txt)"));
    QCOMPARE(seen.suffix, QStringLiteral("txt"));
    QVERIFY(!seen.asksBeforeOverwrite);
    // Nothing has been exported from this window yet, so no name may be offered.
    QCOMPARE(seen.nameBox, QString());

    // Cancelled: nothing written, nothing shown, nothing remembered.
    QCOMPARE(entries(dir->path()), QStringList());
    QCOMPARE(catcher->texts(), QStringList());
    QCOMPARE(child<SaveDialog>(window.get(), "SaveDialog1")->FileName, QString());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("123\n"));
}

void ExportTest::secondExportOffersTheSamePath()
{
    // Plain bytes and the system's English wording.
    QString failure;
    if (!runsHere("C", failure)) {
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    typeAtEnd(QStringLiteral("first\n"));
    // A name typed without a suffix gets ".txt".
    exportAs(path(QStringLiteral("numbers")));
    const QString target = path(QStringLiteral("numbers.txt"));
    QCOMPARE(readAll(target), QByteArray("first\r\n"));
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("numbers.txt")});

    // Offered again; cancelling keeps both the file and the remembered path.
    SeenDialog seen = exportAs(QString(), true);
    // The full path is remembered, the added ".txt" included, while the box shows just the file
    // name.
    QCOMPARE(seen.offered, target);
    QCOMPARE(seen.nameBox, QStringLiteral("numbers.txt"));
    QCOMPARE(readAll(target), QByteArray("first\r\n"));

    // Confirming what is offered replaces the file without a question.
    typeAtEnd(QStringLiteral("\b\b\b\b\b\bsecond"));
    seen = exportAs(QString());
    QCOMPARE(seen.offered, target);
    QCOMPARE(readAll(target), QByteArray("second"));
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("numbers.txt")});
    QCOMPARE(catcher->texts(), QStringList());
}

void ExportTest::failureKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("sizeLimit");
    QTest::addColumn<QString>("message");

    // "%1" stands for the path and is filled in by the test. The write error further down names no
    // path, so its text is compared as it stands.
    QTest::newRow("missing folder") << QStringLiteral("no such folder/list.txt") << false << false
                                    << QStringLiteral("Cannot create file \"%1\". No such file or directory.");
    QTest::newRow("read-only file") << QStringLiteral("old.txt") << true << false
                                    << QStringLiteral("Cannot create file \"%1\". Permission denied.");
    QTest::newRow("write fails part way") << QStringLiteral("old.txt") << false << true
                                          << QStringLiteral("Stream write error.");
}

void ExportTest::failureKeepsTheOldFile()
{
    QFETCH(QString, name);
    QFETCH(bool, readOnly);
    QFETCH(bool, sizeLimit);
    QFETCH(QString, message);

    // Plain bytes and the system's English wording.
    QString failure;
    if (!runsHere("C", failure)) {
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    // Written in each row, the one with the missing folder too, so that every row can check that a
    // failed export leaves an existing file alone.
    const QByteArray old("old contents\r\nkept\r\n");
    writeAll(path(QStringLiteral("old.txt")), old);
    if (readOnly)
        QVERIFY(QFile::setPermissions(path(QStringLiteral("old.txt")), QFile::ReadOwner | QFile::ReadGroup));
    const QStringList before = entries(dir->path());

    // Far more than the size limit lets through.
    QString list;
    // Seven fixed digits and five counted ones make 12 a line. With "\r\n" that is 14 bytes, so
    // 2000 lines come to 28000 bytes against a limit of 4096.
    for (int i = 0; i < 2000; ++i)
        list += QStringLiteral("1073463%1\n").arg(i, 5, 10, QLatin1Char('0'));
    memo()->setPlainText(list);

    const QString target = path(name);
    {
        // The limit ends with this block, so that the checks and the second export below are not
        // held to it.
        std::optional<FileSizeLimit> limit;
        if (sizeLimit)
            limit.emplace(4096);
        exportAs(target);
    }

    // The one message expected has its place marker filled with the path where it has one; arg()
    // on a text without a marker would print a warning.
    QCOMPARE(catcher->texts(), QStringList{message.contains(u'%') ? message.arg(target) : message});
    QCOMPARE(catcher->boxes.front().icon, QMessageBox::Critical);
    QCOMPARE(readAll(path(QStringLiteral("old.txt"))), old);
    // The folder holds what it held before, so the failed export left no partial file.
    QCOMPARE(entries(dir->path()), before);
    QCOMPARE(memo()->toPlainText(), list);

    // The program goes on: the next export works.
    catcher->boxes.clear();
    // The write permission comes back, because the next export goes to this same file in all rows.
    if (readOnly)
        QVERIFY(QFile::setPermissions(path(QStringLiteral("old.txt")), QFile::ReadOwner | QFile::WriteOwner));
    exportAs(path(QStringLiteral("old.txt")));
    QCOMPARE(catcher->texts(), QStringList());
    // In the C locale a digit is one byte and '\n' grows to two: 26000 characters plus 2000 line
    // breaks give 28000 bytes.
    QCOMPARE(readAll(path(QStringLiteral("old.txt"))).size(), list.size() + list.count(u'\n'));
}

void ExportTest::folderInPlaceOfTheFile()
{
    // The system's English wording.
    QString failure;
    if (!runsHere("C", failure)) {
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    // The dialog opens a folder rather than returning it, so this is reached
    // only when a folder appears under the chosen name meanwhile.
    const QString folder = path(QStringLiteral("list.txt"));
    QVERIFY(QDir().mkdir(folder));
    try {
        memo()->setPlainText(QStringLiteral("x"));
        // Calls the saving step directly, without window or dialog, so its failure arrives here as
        // an exception and not as a message box.
        exporting::saveToFile(*memo()->document(), folder);
        QFAIL("no failure raised");
    } catch (const core::Exception &e) {
        QCOMPARE(toQString(e.message()), QStringLiteral("Cannot create file \"%1\". Is a directory").arg(folder));
    }
    // The folder must still be a folder, with nothing left beside it.
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("list.txt")});
}

void ExportTest::longListIsWrittenWhileTheWindowRuns()
{
    // A generate first, so that Ctrl+Z would have an earlier list to bring back.
    generate(QStringLiteral("107346300968"), QStringLiteral("3"));
    const QString list = longList(120000);
    // 120000 lines of 13 characters are 1560000. The check guards the test itself: a list below
    // the threshold would be written at once, with no time in which to edit.
    QVERIFY(list.size() > exporting::kWriteAtOnceChars);
    memo()->setPlainText(list);
    // Made before the export starts, so the signal cannot come before the spy listens.
    QSignalSpy done(window.get(), &TForm1::exportFinished);
    const QString target = path(QStringLiteral("list.txt"));
    exportAs(target);

    // The click has returned with the file still being written: no command
    // starts meanwhile, but the list takes edits, Ctrl+Z included; the file
    // holds the list as it was when 导出 was pressed.
    QVERIFY(window->isExporting());
    QVERIFY(!memo()->isReadOnly());
    for (const char *button : {"Button1", "Button2", "Button3"})
        QVERIFY2(!child<QPushButton>(window.get(), button)->isEnabled(), button);
    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClicks(memo(), QStringLiteral("x"));
    const QString edited = memo()->toPlainText();
    QVERIFY(edited != list);
    // Asked again after the edits, which proves that they fell into the time of the export.
    QVERIFY(window->isExporting());

    QVERIFY(done.wait(60000));
    QCOMPARE(done.takeFirst().at(0).toBool(), true);
    // Compared with `list`, not with `edited`: what was typed during the export must be in the
    // memo and not in the file.
    QCOMPARE(readAll(target), exportFileOf(list));
    QCOMPARE(memo()->toPlainText(), edited);
    QVERIFY(!memo()->isReadOnly());
    QVERIFY(child<QPushButton>(window.get(), "Button1")->isEnabled());
    QCOMPARE(catcher->texts(), QStringList());
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("list.txt")});
}

void ExportTest::closingDuringALongExport_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<Left>("left");
    // The labels of the two buttons in the closing question. The row's answer is the label itself,
    // and the catcher presses the button that carries it.
    const QString finish = QStringLiteral("继续导出");
    const QString abandon = QStringLiteral("放弃导出");
    QTest::newRow("new name, finish") << Target::NewName << finish << Left::TheList;
    QTest::newRow("existing file, finish") << Target::Existing << finish << Left::TheList;
    QTest::newRow("file with a second link, finish") << Target::SecondLink << finish << Left::TheList;
    QTest::newRow("new name, abandon: no file") << Target::NewName << abandon << Left::NoFile;
    QTest::newRow("existing file, abandon: old contents") << Target::Existing << abandon << Left::TheOldFile;
    // Written in place: the old contents are put back.
    QTest::newRow("file with a second link, abandon: old contents") << Target::SecondLink << abandon
                                                                    << Left::TheOldFile;
}

void ExportTest::closingDuringALongExport()
{
    QFETCH(Target, target);
    QFETCH(QString, answer);
    QFETCH(Left, left);

    const QString file = makeTarget(target);
    // 3900000 characters, enough for several pieces, so the export cannot be over after the first
    // one.
    const QString list = longList(300000);
    memo()->setPlainText(list);
    // Held before piece 0, so the question on closing is certain to meet an unfinished export.
    const auto gate = holdWriter();
    exportAs(file);
    QVERIFY(window->isExporting());
    QTRY_VERIFY(gate->holding);

    const bool finishes = answer == QStringLiteral("继续导出");
    // Runs while the question is on screen. To finish, the gate opens here and not sooner, so the
    // export cannot end before the question is asked. To abandon, it stays shut and the stop frees
    // the writer.
    catcher->answer = [&](const QString &) {
        if (finishes)
            gate->open = true;
        return answer;
    };
    window->close();
    QCOMPARE(catcher->boxes.size(), std::size_t(1));
    QCOMPARE(catcher->boxes[0].title, applicationTitle());
    QCOMPARE(catcher->boxes[0].text, QStringLiteral("导出尚未完成。"));
    QCOMPARE(catcher->boxes[0].buttons, (QStringList{QStringLiteral("继续导出"), QStringLiteral("放弃导出")}));
    if (answer == QStringLiteral("继续导出")) {
        // Choosing to finish puts the closing off: close() returns with the window still there,
        // and it goes away when the export ends.
        QVERIFY(window->isVisible()); // until the file is written
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 60000);
    }
    QVERIFY(!window->isVisible());
    QVERIFY(!window->isExporting());

    expectLeft(file, left, list);
    // Both names must show the same contents, whether the new list was written or the old text put
    // back.
    if (target == Target::SecondLink)
        QCOMPARE(readAll(path(QStringLiteral("other.txt"))), readAll(file));
    // The list of files allowed to remain: the target, its second name if it had one, and nothing
    // at all when a new file was abandoned.
    QStringList expected{QStringLiteral("list.txt")};
    if (target == Target::SecondLink)
        expected << QStringLiteral("other.txt");
    if (left == Left::NoFile)
        expected.clear();
    QCOMPARE(entries(dir->path()), expected);
    // Counted again at the end, as the closing that was put off must not ask a second time.
    QCOMPARE(catcher->boxes.size(), std::size_t(1));
}

void ExportTest::cancellingALongExport_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<bool>("escape"); // Esc, or the cancel button
    QTest::addColumn<Left>("left");
    QTest::newRow("new name, Esc") << Target::NewName << true << Left::NoFile;
    QTest::newRow("new name, button") << Target::NewName << false << Left::NoFile;
    QTest::newRow("existing file, Esc") << Target::Existing << true << Left::TheOldFile;
    QTest::newRow("existing file, button") << Target::Existing << false << Left::TheOldFile;
    QTest::newRow("file with a second link, Esc") << Target::SecondLink << true << Left::TheOldFile;
}

void ExportTest::cancellingALongExport()
{
    QFETCH(Target, target);
    QFETCH(bool, escape);
    QFETCH(Left, left);

    const QString file = makeTarget(target);
    // Taken after makeTarget(), so a second link counts as part of the state to come back to.
    const QStringList before = entries(dir->path());
    const QString list = longList(300000);
    memo()->setPlainText(list);
    QSignalSpy done(window.get(), &TForm1::exportFinished);
    // Piece 0 has gone through and the writer waits before piece 1, so the cancel has something
    // already written to undo.
    const auto gate = holdWriter(1);
    exportAs(file);
    QTRY_VERIFY(gate->holding);
    auto *cancel = child<QPushButton>(window.get(), "CancelRun");
    // The button need not be there the moment the click returns, so this waits for it.
    QTRY_VERIFY(cancel->isVisible());
    // Esc is sent to the memo, since it has to work while the user is in the list, not just with
    // the button in focus.
    if (escape)
        QTest::keyClick(memo(), Qt::Key_Escape);
    else
        QTest::mouseClick(cancel, Qt::LeftButton);

    QVERIFY(done.wait(60000));
    // The signal carries whether the file was written; a cancelled export reports false.
    QCOMPARE(done.takeFirst().at(0).toBool(), false);
    expectLeft(file, left, list);
    // The same names as before: neither a partial new file nor a temporary one.
    QCOMPARE(entries(dir->path()), before);
    expectUsable();
    QVERIFY(!cancel->isVisible());
    QVERIFY(!child<QProgressBar>(window.get(), "RunProgress")->isVisible());
    auto *status = child<QLabel>(window.get(), "RunStatus");
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), QStringLiteral("已取消导出，文件未作改动。"));
    // The cancel is told in the status line alone, without a box to close.
    QCOMPARE(catcher->texts(), QStringList());
    QCOMPARE(memo()->toPlainText(), list);
}

void ExportTest::closingAfterStoppingAnExport()
{
    // 停止, then closing the window before the stop is through and answering
    // 继续导出: the window closes once the export has stopped.
    const QString file = makeTarget(Target::Existing);
    const QString list = longList(300000);
    memo()->setPlainText(list);
    const auto gate = holdWriter(1);
    exportAs(file);
    QTRY_VERIFY(gate->holding);
    // This asks for the stop and returns; the window still counts as exporting, which is why
    // close() asks its question.
    window->cancelExport();
    catcher->answer = [](const QString &) { return QStringLiteral("继续导出"); };
    window->close();
    QCOMPARE(catcher->boxes.size(), std::size_t(1));
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 60000);
    QVERIFY(!window->isExporting());
    // The stop came first, so the later choice to go on does not bring the export back to life:
    // the old contents stay.
    expectLeft(file, Left::TheOldFile, list);
    QCOMPARE(catcher->boxes.size(), std::size_t(1));
}

void ExportTest::progressTellsWhatIsWritten_data()
{
    QTest::addColumn<int>("piecesWritten");
    QTest::newRow("nothing written yet") << 0;
    QTest::newRow("two pieces written") << 2;
}

void ExportTest::progressTellsWhatIsWritten()
{
    QFETCH(int, piecesWritten);
    const QString list = longList(300000);
    memo()->setPlainText(list);
    QSignalSpy done(window.get(), &TForm1::exportFinished);
    const auto gate = holdWriter(piecesWritten);
    exportAs(path(QStringLiteral("list.txt")));
    QTRY_VERIFY(gate->holding);

    // Held before piece `piecesWritten`: the bar shows what is on its way to
    // the file, no more and no less.
    auto *bar = child<QProgressBar>(window.get(), "RunProgress");
    // A text document counts one character more than its text, for the end of the last paragraph,
    // so 1 is taken off.
    const qint64 characters = memo()->document()->characterCount() - 1;
    // In thousandths, as the bar counts. Two pieces of 1048576 characters out of 3900000 give
    // 2097152000 / 3900000 = 537, rounded down. The product is worked out in 64 bits because three
    // pieces would already pass the range of int.
    const int expected = int(qint64(piecesWritten) * (1 << 20) * 1000 / characters);
    QTRY_VERIFY(bar->isVisible());
    // The writer's progress reaches the window from another thread, so the value is waited for.
    QTRY_COMPARE(bar->value(), expected);
    QCOMPARE(bar->format(), QStringLiteral("正在导出：已写入 %p%"));
    gate->open = true;
    QVERIFY(done.wait(60000));
    QCOMPARE(done.takeFirst().at(0).toBool(), true);
    QCOMPARE(readAll(path(QStringLiteral("list.txt"))), exportFileOf(list));
    expectUsable();
}

void ExportTest::threadThatCannotStartIsReported_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<Left>("left");
    QTest::newRow("new name") << Target::NewName << Left::NoFile;
    QTest::newRow("existing file") << Target::Existing << Left::TheOldFile;
}

void ExportTest::threadThatCannotStartIsReported()
{
    QFETCH(Target, target);
    QFETCH(Left, left);
    const QString file = makeTarget(target);
    const QStringList before = entries(dir->path());
    const QString list = longList(120000);
    memo()->setPlainText(list);
    // What std::thread raises when the system has no thread to give.
    exporting::testing::setThreadStarter([](std::function<void()>) -> std::thread {
        // Stands in for a thread that fails to start, without having to use up the threads of the
        // system.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    QSignalSpy done(window.get(), &TForm1::exportFinished);
    exportAs(file);

    // The failure is known before the click returns, so the box is there without any waiting.
    const QStringList shown = catcher->texts();
    QCOMPARE(shown.size(), 1);
    // The reason in the brackets is worded by the system, so just the fixed start and the note on
    // the unchanged file are compared.
    QVERIFY2(shown[0].startsWith(QStringLiteral("无法开始导出：系统未能为导出启动线程（")), qPrintable(shown[0]));
    QVERIFY2(shown[0].contains(QStringLiteral("文件未作改动")), qPrintable(shown[0]));
    expectLeft(file, left, list);
    QCOMPARE(entries(dir->path()), before);
    expectUsable();
    QCOMPARE(memo()->toPlainText(), list);

    // Once a thread can be had, the next export works.
    exporting::testing::setThreadStarter({});
    exportAs(file);
    QVERIFY(done.wait(60000));
    // The spy has listened since before the failed start, so a first value of true also shows that
    // the failed start did not signal false.
    QCOMPARE(done.takeFirst().at(0).toBool(), true);
    expectLeft(file, Left::TheList, list);
}

void ExportTest::longExportFailureKeepsTheOldFile()
{
    // The error text is compared in English, so the test needs the C locale.
    QString failure;
    if (!runsHere("C", failure)) {
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
    const QString target = path(QStringLiteral("list.txt"));
    const QByteArray old("old\r\n");
    writeAll(target, old);
    const QString list = longList(120000);
    memo()->setPlainText(list);
    QSignalSpy done(window.get(), &TForm1::exportFinished);
    {
        // 65536 bytes, while the list needs 120000 * 14 = 1680000. The write happens in another
        // thread after exportAs() has returned, so the wait for its end stays inside this block;
        // otherwise the limit would be gone too soon.
        FileSizeLimit limit(1 << 16);
        exportAs(target);
        QVERIFY(done.wait(60000));
    }
    QCOMPARE(done.takeFirst().at(0).toBool(), false);
    QCOMPARE(catcher->texts(), QStringList{QStringLiteral("Stream write error.")});
    QCOMPARE(readAll(target), old);
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("list.txt")});
    QCOMPARE(memo()->toPlainText(), list);
    QVERIFY(!memo()->isReadOnly());
}

// The generated moc code included next needs the full class, as the class is declared in this
// .cpp. The tests defined further down are ordinary members and may follow it.
WAYBILL_GUI_TEST_MAIN(ExportTest)
#include "export_test.moc"

void ExportTest::stoppingAWriteNobodyReads_data()
{
    // The value is both the label of the way to stop and what the test compares to choose it.
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc") << QStringLiteral("Esc");
    QTest::newRow("停止") << QStringLiteral("停止");
    QTest::newRow("close, 放弃导出") << QStringLiteral("放弃导出");
}

// A FIFO whose reader never reads (as a hung share behaves): the writer
// waits in write() once the pipe is full, and Esc, 停止 or closing with
// 放弃导出 must still end the export without the window waiting on it.
void ExportTest::stoppingAWriteNobodyReads()
{
    QFETCH(QString, how);
    const QString fifo = path(QStringLiteral("fifo.txt")); // the dialog adds .txt to a name without it
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // The read end is opened first, and without blocking: opening a FIFO to read would otherwise
    // wait for a writer, and the export would find nobody at the other end.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    // Should the window wait on the write, this drains the FIFO after a
    // while, so that the test fails instead of hanging.
    std::atomic<bool> over = false;
    // Set when the watchdog had to step in; the test must find it still false at the end.
    std::atomic<bool> rescued = false;
    // A failed check returns from the test at once, and destroying a std::thread that was not
    // joined would end the whole program. The destructor ends and joins it on each way out.
    struct Joined {
        std::atomic<bool> &over;
        std::thread thread;
        ~Joined()
        {
            over = true;
            if (thread.joinable())
                thread.join();
        }
    };
    // Declared after the two flags it uses, so it is destroyed, and its thread joined, before they
    // go.
    Joined watchdog{over, std::thread([&] {
        // At least 30 seconds of patience, in steps of a millisecond so that `over` is noticed
        // quickly. The wait for the signal below lasts 60, so the draining starts within it.
        for (int i = 0; i < 30000 && !over; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (!over) {
            rescued = true;
            char buffer[65536];
            if (::read(reader, buffer, sizeof buffer) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    })};
    // FIONREAD tells how many bytes lie in the pipe without taking them out. Once that equals the
    // size of the pipe, a further write has to wait.
    const auto bytesWaiting = [reader] {
        int n = 0;
        ::ioctl(reader, FIONREAD, &n);
        return n;
    };

    memo()->setPlainText(longList(300000));
    QSignalSpy done(window.get(), &TForm1::exportFinished);
    exportAs(fifo);
    QVERIFY(window->isExporting());
    // The pipe full: the writer waits for a reader that never comes.
    QTRY_VERIFY2(bytesWaiting() > 0 && ::fcntl(reader, F_GETPIPE_SZ) == bytesWaiting(),
                 qPrintable(child<QProgressBar>(window.get(), "RunProgress")->format()));
    if (how == QStringLiteral("放弃导出")) {
        catcher->answer = [](const QString &) { return QStringLiteral("放弃导出"); };
        window->close();
        // Checked right after close(), with no waiting in between: the window must be gone
        // although nobody has read the pipe.
        QVERIFY(!window->isVisible());
        QVERIFY(!window->isExporting());
    } else {
        auto *cancel = child<QPushButton>(window.get(), "CancelRun");
        QTRY_VERIFY(cancel->isVisible());
        if (how == QStringLiteral("Esc"))
            QTest::keyClick(memo(), Qt::Key_Escape);
        else
            QTest::mouseClick(cancel, Qt::LeftButton);
        // The export must report its end while the pipe is still full; the watchdog's flag tells
        // afterwards whether it was.
        QVERIFY(done.wait(60000));
        QCOMPARE(done.takeFirst().at(0).toBool(), false);
        QCOMPARE(child<QLabel>(window.get(), "RunStatus")->text(), QStringLiteral("已取消导出，文件未作改动。"));
        expectUsable();
    }
    // The watchdog reads from `reader`, so it is ended and joined before the descriptor is closed.
    // The join also makes `rescued` final for the check that follows.
    over = true;
    watchdog.thread.join();
    ::close(reader);
    QVERIFY2(!rescued, "the window waited on a write nobody reads");
    // The FIFO must still be there as a FIFO: the export may neither delete it nor put a regular
    // file in its place.
    QVERIFY(QFileInfo(fifo).isFile() == false && QFileInfo::exists(fifo));
    QCOMPARE(catcher->boxes.size(), std::size_t(how == QStringLiteral("放弃导出") ? 1 : 0)); // the question only
}

namespace {

// Holds the writer in "保存文件…" at a call of its own: syncing the complete
// file before it takes the name, or just after the rename.
struct SavingGate {
    // Static, because hook() is a plain function with no object to reach them through. They keep
    // their values from row to row, so the test sets all four before it installs the hook.
    static inline std::atomic<bool> afterRename = false;
    static inline std::atomic<bool> renamed = false;
    static inline std::atomic<bool> holding = false;
    static inline std::atomic<bool> open = false;
    static int hook(core::FileCall call)
    {
        // Noted at the rename itself, so that Folder calls made earlier in the save do not count
        // as the ones after it.
        if (call == core::FileCall::Rename)
            renamed = true;
        const bool here = afterRename ? renamed && call == core::FileCall::Folder : call == core::FileCall::Sync;
        // Once the gate is open, later calls of the same kind pass without stopping.
        if (here && !open) {
            holding = true;
            // Given up after 60000 rounds of a millisecond, so a test that failed and never opened
            // the gate does not hold the writer for good.
            for (int i = 0; i < 60000 && !open; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            holding = false;
        }
        return 0;
    }
};

} // namespace

void ExportTest::stoppingWhileSaving_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("afterRename");
    // Two moments and three ways to stop make six rows; the tag names both.
    for (const bool after : {false, true}) {
        for (const QString &how : {QStringLiteral("Esc"), QStringLiteral("停止"), QStringLiteral("放弃导出")}) {
            const QByteArray tag = (how + (after ? QStringLiteral(", file in place") : QStringLiteral(", before the rename"))).toUtf8();
            QTest::newRow(tag.constData()) << how << after;
        }
    }
}

// Esc, 停止 or closing with 放弃导出 while the bar says "保存文件…": the old file
// stays unless the new one already took its name; then the window says the
// export is complete.
void ExportTest::stoppingWhileSaving()
{
    QFETCH(QString, how);
    QFETCH(bool, afterRename);
    const QString file = makeTarget(Target::Existing);
    const QString list = longList(300000);
    memo()->setPlainText(list);
    SavingGate::afterRename = afterRename;
    SavingGate::renamed = false;
    SavingGate::holding = false;
    SavingGate::open = false;
    core::fileCallHook = SavingGate::hook;
    QSignalSpy done(window.get(), &TForm1::exportFinished);
    exportAs(file);
    // From here on the writer is known to be at the chosen call, so the stop below cannot come too
    // early or too late.
    QTRY_VERIFY_WITH_TIMEOUT(SavingGate::holding, 30000);
    auto *bar = child<QProgressBar>(window.get(), "RunProgress");
    QTRY_COMPARE(bar->format(), QStringLiteral("正在导出：保存文件…"));
    catcher->answer = [](const QString &text) {
        // Two different boxes can come up on closing. The question is answered with the button
        // that abandons, the other one with an empty text.
        return text == QStringLiteral("导出尚未完成。") ? QStringLiteral("放弃导出") : QString();
    };
    // The stop reaches the writer while it is held; it goes on once let go.
    std::thread([] {
        // Opened from another thread, since this one is busy with the key, the click or close()
        // meanwhile. The 200 ms leave time for the stop to arrive first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SavingGate::open = true;
    }).detach();
    if (how == QStringLiteral("放弃导出")) {
        window->close();
        QVERIFY(!window->isVisible());
    } else {
        if (how == QStringLiteral("Esc"))
            QTest::keyClick(memo(), Qt::Key_Escape);
        else
            QTest::mouseClick(child<QPushButton>(window.get(), "CancelRun"), Qt::LeftButton);
        QVERIFY(done.wait(60000));
        // After the rename the stop comes too late, so the export reports success; before it, the
        // same stop reports false.
        QCOMPARE(done.takeFirst().at(0).toBool(), afterRename);
        if (!afterRename)
            QCOMPARE(child<QLabel>(window.get(), "RunStatus")->text(), QStringLiteral("已取消导出，文件未作改动。"));
    }
    // Both the helper thread and the writer are done with the gate at this point. A late store or
    // a writer still in the hook would reach into the next row, which uses the same statics.
    QTRY_VERIFY(SavingGate::open && !SavingGate::holding);
    core::fileCallHook = nullptr;
    expectLeft(file, afterRename ? Left::TheList : Left::TheOldFile, list);
    // Just the target remains in both cases, so the complete file that had not yet taken the name
    // was removed.
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("list.txt")});
    const QStringList texts = catcher->texts();
    // The notice that the file was already written must appear when the stop came after the
    // rename, and must not appear when it came before.
    QCOMPARE(texts.contains(QStringLiteral("导出已完成：停止之前文件已经写好。")), afterRename);
}
