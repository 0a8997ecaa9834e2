// What a user does with a long list once it is made, timed in the real window:
// fills the list with N numbers of the SF rule from 107346300968, presses the
// keys of one action in the number list and prints the time until the action
// is done, the longest stall of the GUI thread meanwhile and the peak resident
// memory of the action (the high-water mark is reset just before it).
//   list_bench <count> generate|selectall|copy|undo|export|delete|menudelete|type|paste|cycles [--verify]
// generate times the generate of the list alone (the others make it untimed).
// Hand edits of the whole list: delete (Ctrl+A Delete, then Ctrl+Z and redo
// of it), menudelete (the same with the context menu's delete), type (Ctrl+A and one letter), paste (Ctrl+A and Ctrl+V of a text of
// 1,000,000 lines), cycles (resident memory before and after three rounds of
// Ctrl+A Delete, Ctrl+Z); pastecaret, pastecr, menupaste, drop (1,000,000
// lines put in at a caret in the middle of the list: Ctrl+V, Ctrl+V of lines
// ending in CR only, the context menu's paste, a drop), then Ctrl+Z of it;
// middleclick (the same from the X11 primary selection, a middle-click at the
// caret); pasteempty, menupasteempty (Ctrl+V, the context menu's paste of
// those lines into an empty list: <count> is not used).
// Run it under `xvfb-run -a` so the clipboard and the primary selection are
// the X11 ones; --verify then checks the result (clipboard text, list text).
// An export is done when its file is in place (from the confirmed name on).
// A copy is done when the clipboard holds the whole text; under X11, when
// xclip is found, another program then reads it (xclip -o), timed from the
// key press.
#include "application.h"
#include "benchwindow.h"
#include "platform/boxes.h"
#include "codepage.h"
#include "window/tform1.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QProcess>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Resident memory from /proc/self/status, in MB: the current size and the
// high-water mark.
long statusMegabytes(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length) / 1024;
    return -1;
}

void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs the event loop until `done` holds, then lets pending paints through.
void waitUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::processEvents();
}

struct Measure {
    const char *what;
    double ms;
    double stallMs;
    long peakMb;
};

void print(long count, int lines, const Measure &m)
{
    std::printf("%-10s %ld numbers (%d lines) on %s: %.1f ms, longest stall %.1f ms, peak RSS %ld MB\n", m.what,
                count, lines, qPrintable(QGuiApplication::platformName()), m.ms, m.stallMs, m.peakMb);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <count> generate|selectall|copy|undo|export|delete|type|paste|cycles|"
                             "pastecaret|pastecr|menupaste|drop|middleclick|pasteempty|menupasteempty [--verify]\n",
                     argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const std::string action = argv[2];
    const bool verify = argc > 3 && std::strcmp(argv[3], "--verify") == 0;
    const std::string actions[] = {"generate", "selectall", "copy", "undo", "export", "delete", "menudelete", "type",
                                   "paste", "cycles", "pastecaret", "pastecr", "menupaste", "drop", "middleclick",
                                   "pasteempty", "menupasteempty"};
    if (std::find(std::begin(actions), std::end(actions), action) == std::end(actions)) {
        std::fprintf(stderr, "unknown action %s\n", action.c_str());
        return 2;
    }

    Application app(argc, argv);
    endOnAnyBox();
    TForm1 window;
    window.show();
    auto *memo = window.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    auto *edit1 = window.findChild<QLineEdit *>(QStringLiteral("Edit1"));
    QClipboard *clipboard = QGuiApplication::clipboard();
    StallMeter stall;
    int failures = 0;

    // One action: press the keys, wait until `done`, report.
    const auto timed = [&](const char *what, const std::function<void()> &press, const std::function<bool()> &done) {
        QCoreApplication::processEvents();
        resetPeakMemory();
        stall.start();
        QElapsedTimer clock;
        clock.start();
        press();
        stall.tick();
        waitUntil(done);
        const Measure m{what, double(clock.nsecsElapsed()) / 1e6, stall.longestMs(), statusMegabytes("VmHWM:")};
        print(count, memo->document()->blockCount(), m);
    };
    // The platform's own keys for a standard action (Redo is Ctrl+Shift+Z on X11).
    const auto press = [&](QKeySequence::StandardKey key) { QTest::keySequence(memo, QKeySequence(key)); };
    const auto check = [&](const char *what, bool ok) {
        std::printf("  check %s: %s\n", what, ok ? "ok" : "FAILED");
        failures += ok ? 0 : 1;
    };
    const auto generate = [&](long quantity) {
        edit1->setText(QString::number(quantity));
        bool ended = false;
        const auto connection = QObject::connect(&window, &TForm1::runFinished, [&] { ended = true; });
        window.Button1Click(nullptr);
        waitUntil([&] { return ended || !window.isRunning(); });
        QObject::disconnect(connection);
    };
    const bool intoEmpty = action == "pasteempty" || action == "menupasteempty";

    QTimer::singleShot(200, [&] {
        if (action == "undo")
            generate(count / 2 + 1); // a list of another length to go back to
        if (action == "generate") {
            edit1->setText(QString::number(count));
            bool ended = false;
            const auto connection = QObject::connect(&window, &TForm1::runFinished, [&] { ended = true; });
            timed("Generate", [&] { window.Button1Click(nullptr); },
                  [&] { return ended || !window.isRunning(); });
            QObject::disconnect(connection);
            if (verify)
                check("the list holds the numbers", memo->document()->blockCount() >= count);
            QCoreApplication::exit(failures == 0 ? 0 : 1);
            return;
        }
        if (!intoEmpty)
            generate(count);
        memo->setFocus();
        std::printf("list of %d lines made; RSS %ld MB\n", memo->document()->blockCount(),
                    statusMegabytes("VmRSS:"));

        if (action == "selectall" || action == "copy") {
            timed("SelectAll", [&] { press(QKeySequence::SelectAll); },
                  [&] { return memo->textCursor().selectionEnd() - memo->textCursor().selectionStart()
                                   == memo->document()->characterCount() - 1; });
            if (action == "copy") {
                bool changed = false;
                const auto connection = QObject::connect(clipboard, &QClipboard::dataChanged, [&] { changed = true; });
                timed("Copy", [&] { press(QKeySequence::Copy); },
                      [&] { return changed; });
                QObject::disconnect(connection);
                // Another program reading the clipboard (X11 only): timed from
                // the key press again, so it counts the window's own part too.
                const QString xclip = QStandardPaths::findExecutable(QStringLiteral("xclip"));
                if (!xclip.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
                    memo->moveCursor(QTextCursor::End);
                    press(QKeySequence::SelectAll);
                    QProcess reader;
                    qint64 received = 0;
                    QObject::connect(&reader, &QProcess::readyReadStandardOutput,
                                     [&] { received += reader.readAllStandardOutput().size(); });
                    timed("xclip -o",
                          [&] {
                              press(QKeySequence::Copy);
                              reader.start(xclip, {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                   QStringLiteral("clipboard")});
                          },
                          [&] { return reader.state() == QProcess::NotRunning; });
                    received += reader.readAllStandardOutput().size();
                    if (verify)
                        check("xclip read the whole list",
                              received == memo->toPlainText().toUtf8().size() && reader.exitCode() == 0);
                }
                if (verify)
                    check("clipboard holds the list", clipboard->text() == memo->toPlainText());
            }
            if (verify && clipboard->supportsSelection())
                check("primary selection holds the list",
                      clipboard->text(QClipboard::Selection) == memo->toPlainText());
        } else if (action == "undo") {
            const int generatedLines = memo->document()->blockCount();
            const QString generatedText = verify ? memo->toPlainText() : QString();
            timed("Undo", [&] { press(QKeySequence::Undo); },
                  [&] { return memo->document()->blockCount() != generatedLines; });
            timed("Redo", [&] { press(QKeySequence::Redo); },
                  [&] { return memo->document()->blockCount() == generatedLines; });
            if (verify)
                check("redo gives the generated list back", memo->toPlainText() == generatedText);
        } else if (action == "delete" || action == "menudelete" || action == "cycles") {
            const int generatedLines = memo->document()->blockCount();
            const QString generatedText = verify ? memo->toPlainText() : QString();
            const auto deleteAll = [&] {
                press(QKeySequence::SelectAll);
                if (action != "menudelete") {
                    QTest::keyClick(memo, Qt::Key_Delete);
                    return;
                }
                // The context menu's delete.
                QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), memo->mapToGlobal(QPoint(10, 10)));
                QCoreApplication::sendEvent(memo->viewport(), &menuEvent);
                auto *menu = memo->findChild<QMenu *>();
                QAction *remove = menu ? menu->findChild<QAction *>(QStringLiteral("edit-delete")) : nullptr;
                if (!remove) {
                    std::fprintf(stderr, "no context menu with a delete action\n");
                    std::exit(1);
                }
                menu->close();
                remove->trigger();
            };
            const auto emptied = [&] { return memo->document()->isEmpty() && !window.isRunning(); };
            const auto back = [&] { return memo->document()->blockCount() == generatedLines; };
            if (action != "cycles") {
                timed(action == "delete" ? "Delete" : "Menu delete", deleteAll, emptied);
                timed("Undo", [&] { press(QKeySequence::Undo); }, back);
                timed("Redo", [&] { press(QKeySequence::Redo); }, emptied);
                press(QKeySequence::Undo);
                waitUntil(back);
            } else {
                std::printf("RSS before the cycles %ld MB\n", statusMegabytes("VmRSS:"));
                for (int round = 1; round <= 3; ++round) {
                    deleteAll();
                    waitUntil(emptied);
                    press(QKeySequence::Undo);
                    waitUntil(back);
                    std::printf("RSS after cycle %d: %ld MB\n", round, statusMegabytes("VmRSS:"));
                }
            }
            if (verify)
                check("Ctrl+Z gives the list back", memo->toPlainText() == generatedText);
        } else if (action == "type") {
            timed("Type", [&] {
                press(QKeySequence::SelectAll);
                QTest::keyClick(memo, Qt::Key_X);
            }, [&] { return memo->document()->characterCount() == 2; });
            if (verify)
                check("the list is the letter", memo->toPlainText() == QStringLiteral("x"));
        } else if (action == "paste") {
            // 1,000,000 numbers of the other rule, one a line.
            QString text;
            text.reserve(13 * 1000000);
            for (long i = 0; i < 1000000; ++i)
                text += QString::number(717008790390LL + 11 * i) + u'\n';
            clipboard->setText(text);
            timed("Paste", [&] {
                press(QKeySequence::SelectAll);
                press(QKeySequence::Paste);
            }, [&] { return memo->document()->blockCount() == 1000001 && !window.isRunning(); });
            if (verify)
                check("the list is the pasted text", memo->toPlainText() == text);
        } else if (action == "pastecaret" || action == "pastecr" || action == "menupaste" || action == "drop"
                   || action == "middleclick" || intoEmpty) {
            const QString lineEnd = action == "pastecr" ? QStringLiteral("\r") : QStringLiteral("\n");
            QString text;
            text.reserve(13 * 1000000);
            for (long i = 0; i < 1000000; ++i)
                text += QString::number(717008790390LL + 11 * i) + lineEnd;
            const int before = memo->document()->blockCount();
            const QString list = verify ? memo->toPlainText() : QString();
            QTextCursor caret(memo->document()->findBlockByNumber(before / 2));
            memo->setTextCursor(caret);
            const int at = caret.position();
            QMimeData dropped;
            dropped.setText(text);
            clipboard->setText(text);
            if (action == "middleclick") {
                if (!clipboard->supportsSelection()) {
                    std::fprintf(stderr, "no primary selection on %s: run it under xvfb-run -a\n",
                                 qPrintable(QGuiApplication::platformName()));
                    std::exit(1);
                }
                clipboard->setText(text, QClipboard::Selection);
            }
            // The menu opens before the timing starts, as a click of its item
            // is an event of its own.
            QMenu *menu = nullptr;
            QAction *menuPaste = nullptr;
            if (action == "menupaste" || action == "menupasteempty") {
                QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), memo->mapToGlobal(QPoint(10, 10)));
                QCoreApplication::sendEvent(memo->viewport(), &menuEvent);
                menu = memo->findChild<QMenu *>();
                menuPaste = menu ? menu->findChild<QAction *>(QStringLiteral("edit-paste")) : nullptr;
                if (!menuPaste) {
                    std::fprintf(stderr, "no context menu with a paste action\n");
                    std::exit(1);
                }
            }
            timed(action.c_str(), [&] {
                if (action == "middleclick") {
                    const QPoint point = memo->cursorRect().center();
                    QTest::mouseClick(memo->viewport(), Qt::MiddleButton, {}, point);
                } else if (action == "drop") {
                    const QPoint point = memo->cursorRect().center();
                    QDragEnterEvent enter(point, Qt::CopyAction, &dropped, Qt::LeftButton, {});
                    QCoreApplication::sendEvent(memo->viewport(), &enter);
                    QDropEvent drop(point, Qt::CopyAction, &dropped, Qt::LeftButton, {});
                    QCoreApplication::sendEvent(memo->viewport(), &drop);
                } else if (menuPaste) {
                    menu->close();
                    menuPaste->trigger();
                } else {
                    press(QKeySequence::Paste);
                }
            }, [&] { return memo->document()->blockCount() >= before + 1000000 && !window.isRunning(); });
            if (verify) {
                QString lines = text;
                lines.replace(u'\r', u'\n');
                check("the text is in at the caret",
                      memo->toPlainText() == list.left(at) + lines + list.mid(at));
            }
            timed("Undo", [&] { press(QKeySequence::Undo); },
                  [&] { return memo->document()->blockCount() == before; });
            if (verify)
                check("Ctrl+Z takes it out whole", memo->toPlainText() == list);
        } else if (action == "export") {
            // From the confirmed file name to the file in place.
            const QString target = QDir::temp().filePath(QStringLiteral("list_bench_export.txt"));
            QElapsedTimer clock;
            modal::setHook([&](QDialog &dialog) {
                auto *fd = qobject_cast<QFileDialog *>(&dialog);
                if (!fd)
                    return int(QDialog::Rejected);
                fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(target);
                fd->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Save)->click();
                resetPeakMemory();
                stall.start();
                clock.start();
                return fd->result();
            });
            bool ended = false;
            bool ok = false;
            const auto connection = QObject::connect(&window, &TForm1::exportFinished, [&](bool success) {
                ended = true;
                ok = success;
            });
            window.findChild<QPushButton *>(QStringLiteral("Button3"))->click();
            stall.tick();
            waitUntil([&] { return ended; });
            QObject::disconnect(connection);
            const Measure m{"Export", double(clock.nsecsElapsed()) / 1e6, stall.longestMs(), statusMegabytes("VmHWM:")};
            print(count, memo->document()->blockCount(), m);
            std::printf("  file %lld MB\n", QFileInfo(target).size() / (1024 * 1024));
            check("export succeeded", ok);
            if (verify) {
                QString text = memo->toPlainText();
                text.replace(u'\n', QStringLiteral("\r\n"));
                QFile file(target);
                check("file holds the list",
                      file.open(QIODevice::ReadOnly)
                          && file.readAll().toStdString()
                              == core::exportBytes(text.toStdU16String(), core::CodePage::active()));
            }
            QFile::remove(target);
        }
        QCoreApplication::exit(failures == 0 ? 0 : 1);
    });
    return app.exec();
}
