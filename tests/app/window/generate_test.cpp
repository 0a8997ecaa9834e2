/*
 * Drives the number-generating tab as a user does, by keys, clicks, pastes and drops, and checks
 * the list, the message boxes and the text left in the two edit boxes. Each test, and each row of
 * a table, gets a fresh window and a catcher that records the boxes shown. The rows together fix
 * how a press works: an empty box is refused with a message and the list stays, while with text in
 * both boxes the old list is lost, even when an entry then fails to convert.
 */
#include "guitest.h"

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// Expected when either box is empty. A box with only blanks in it does not count as empty: see
// "quantity blanks only".
const QString kEmpty = QStringLiteral("单号，数量不能为空");

// The quotes are doubled in the text the user sees, and the failed text stands between them
// unchanged, so an empty one gives four quotes in a row.
QString notAnInteger(const QString &text)
{
    return QStringLiteral("''%1'' is not a valid integer value").arg(text);
}

} // namespace

class GenerateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
    }
    // Runs after a failed row as well, and releases the two in the reverse order of init().
    void cleanup()
    {
        catcher.reset();
        window.reset();
    }

    void command_data();
    void command();
    void messageBoxIsPlainOkBox();
    void secondPressGivesTheSameList();
    void typedListIsLostOnlyOnceBothBoxesHoldText();
    void pasteKeepsTheFirstLine_data();
    void pasteKeepsTheFirstLine();
    void pastedSpreadsheetCellGenerates();

private:
    // Clears both boxes before typing, because keyClicks() adds to what is there and Edit2 starts
    // with a preset number. An empty argument therefore leaves its box empty.
    void press(const char *buttonName, const QString &number, const QString &quantity)
    {
        auto *edit2 = child<QLineEdit>(window.get(), "Edit2");
        auto *edit1 = child<QLineEdit>(window.get(), "Edit1");
        edit2->clear();
        edit1->clear();
        QTest::keyClicks(edit2, number);
        QTest::keyClicks(edit1, quantity);
        QTest::mouseClick(child<QPushButton>(window.get(), buttonName), Qt::LeftButton);
    }
    QString list() const { return child<QPlainTextEdit>(window.get(), "Memo1")->toPlainText(); }

    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

// Each row names the button, the two entries, the list expected afterwards and the texts of the
// boxes shown. A list of "typed by hand" means that the press left the old list alone.
void GenerateTest::command_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("quantity");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("messages");

    const QString hand = QStringLiteral("typed by hand");
    // The entered number is not listed itself. The first eleven digits count up by one and the
    // last is worked out anew: 10734630096 with 8 is followed by 10734630097 with 7, then 98 with
    // 6 and 99 with 5. A blank line follows that third number.
    QTest::newRow("sf three") << QByteArray("Button1") << "107346300968" << "3"
                              << "107346300977\n107346300986\n107346300995\n\n" << QStringList();
    QTest::newRow("sf one") << QByteArray("Button1") << "107346300968" << "1"
                            << "107346300977\n" << QStringList();
    QTest::newRow("sf zero empties") << QByteArray("Button1") << "107346300968" << "0" << "" << QStringList();
    QTest::newRow("sf negative empties") << QByteArray("Button1") << "107346300968" << "-5" << "" << QStringList();
    QTest::newRow("quantity with leading blank") << QByteArray("Button1") << "107346300968" << " 1"
                                                 << "107346300977\n" << QStringList();
    // A leading "$" marks a hexadecimal quantity, so "$2" gives two numbers.
    QTest::newRow("hex quantity") << QByteArray("Button1") << "107346300968" << "$2"
                                  << "107346300977\n107346300986\n" << QStringList();
    QTest::newRow("both empty") << QByteArray("Button1") << "" << "" << hand << QStringList{kEmpty};
    QTest::newRow("quantity empty") << QByteArray("Button2") << "107346300968" << "" << hand << QStringList{kEmpty};
    QTest::newRow("number empty") << QByteArray("Button1") << "" << "3" << hand << QStringList{kEmpty};
    QTest::newRow("quantity letters") << QByteArray("Button1") << "107346300968" << "abc" << ""
                                      << QStringList{notAnInteger("abc")};
    QTest::newRow("quantity trailing blank") << QByteArray("Button2") << "717008790390" << "3 " << ""
                                             << QStringList{notAnInteger("3 ")};
    // Two blanks pass the check for empty boxes, so the list is lost and the conversion is what
    // complains.
    QTest::newRow("quantity blanks only") << QByteArray("Button1") << "107346300968" << "  " << ""
                                          << QStringList{notAnInteger("  ")};
    // One more than 2147483647, the largest 32-bit signed integer.
    QTest::newRow("quantity too large") << QByteArray("Button1") << "107346300968" << "2147483648" << ""
                                        << QStringList{notAnInteger("2147483648")};
    // Only the twelfth character is reported, not the whole number.
    QTest::newRow("sf bad check digit") << QByteArray("Button1") << "10734630096A" << "3" << ""
                                        << QStringList{notAnInteger("A")};
    // With eleven characters there is no twelfth to convert, so the message quotes an empty text.
    QTest::newRow("sf too short") << QByteArray("Button1") << "10734630096" << "3" << ""
                                  << QStringList{notAnInteger("")};
    // This button makes one number more than asked, here eight for 7. The last digit counts up
    // along with the digits before it and goes from 6 back to 0: 717008790456 is followed by
    // 717008790460.
    QTest::newRow("other seven") << QByteArray("Button2") << "717008790390" << "7"
                                 << "717008790401\n717008790412\n717008790423\n717008790434\n"
                                    "717008790445\n717008790456\n717008790460\n717008790471\n"
                                 << QStringList();
    // One more than zero is one number; the leading zeros are kept.
    QTest::newRow("other zero makes one") << QByteArray("Button2") << "00001120244850" << "0"
                                          << "00001120244861\n" << QStringList();
    // A last digit of 9 is followed by 10, written out in full, so 1234 and 9 become 1235 and 10
    // and the number gains a digit. The next step starts from 123510 and its last digit 0.
    QTest::newRow("other grows") << QByteArray("Button2") << "12349" << "2"
                                 << "123510\n123521\n123532\n" << QStringList();
    QTest::newRow("other bad last char") << QByteArray("Button2") << "71700879039X" << "3" << ""
                                         << QStringList{notAnInteger("X")};
    // The last character is converted even when no number is to be made: the blank at the end
    // fails here, while the valid number in the next row gives an empty list and no message.
    QTest::newRow("other negative still checks") << QByteArray("Button2") << "7170087903 " << "-1" << ""
                                                 << QStringList{notAnInteger(" ")};
    QTest::newRow("other negative makes none") << QByteArray("Button2") << "717008790390" << "-1" << ""
                                               << QStringList();
}

void GenerateTest::command()
{
    QFETCH(QByteArray, button);
    QFETCH(QString, number);
    QFETCH(QString, quantity);
    QFETCH(QString, list);
    QFETCH(QStringList, messages);

    // Text that no run would produce, so that a list left alone can be told from one that was
    // cleared.
    child<QPlainTextEdit>(window.get(), "Memo1")->setPlainText(QStringLiteral("typed by hand"));
    press(button.constData(), number, quantity);

    // The fetched variable hides the method of the same name, hence this->. The list is compared
    // without waiting, so it has to be complete when the click returns.
    QCOMPARE(this->list(), list);
    QCOMPARE(catcher->texts(), messages);
    // The command never changes what the user typed into the boxes.
    QCOMPARE(child<QLineEdit>(window.get(), "Edit2")->text(), number);
    QCOMPARE(child<QLineEdit>(window.get(), "Edit1")->text(), quantity);
}

void GenerateTest::messageBoxIsPlainOkBox()
{
    press("Button1", "", "");
    // Has to come before front(), which must not be called on an empty list; a failed QCOMPARE
    // leaves the function.
    QCOMPARE(catcher->boxes.size(), std::size_t{1});
    const ShownBox &box = catcher->boxes.front();
    QCOMPARE(box.title, QStringLiteral("Oronel提醒您："));
    QCOMPARE(box.text, kEmpty);
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
}

void GenerateTest::secondPressGivesTheSameList()
{
    press("Button1", "107346300968", "15");
    const QString first = list();
    QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    QCOMPARE(list(), first);
    // Fifteen numbers account for fifteen line breaks; the other two belong to blank lines like
    // the one in the "sf three" row.
    QCOMPARE(first.count(u'\n'), 17);
}

void GenerateTest::typedListIsLostOnlyOnceBothBoxesHoldText()
{
    auto *memo = child<QPlainTextEdit>(window.get(), "Memo1");
    memo->setFocus();
    QTest::keyClicks(memo, QStringLiteral("mine"));
    // The number is missing, so the press is refused before it touches the list.
    press("Button2", "", "1");
    QCOMPARE(list(), QStringLiteral("mine"));
    // Both boxes hold text, so the list is cleared although "x" is no quantity.
    press("Button2", "5", "x");
    QCOMPARE(list(), QString());
}

void GenerateTest::pasteKeepsTheFirstLine_data()
{
    // How the text comes in, into which box holding what with the cursor
    // where, and what the box holds afterwards.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<QString>("before");
    // A cursor of -1 stands for the whole text selected.
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");

    QTest::newRow("Ctrl+V, a spreadsheet cell") << "ctrl+v" << QByteArray("Edit1") << "" << 0 << "3\n" << "3";
    QTest::newRow("Ctrl+V, CR LF") << "ctrl+v" << QByteArray("Edit1") << "" << 0 << "3\r\n" << "3";
    QTest::newRow("Ctrl+V, two lines") << "ctrl+v" << QByteArray("Edit2") << "" << 0
                                       << "107346300968\n107346300977" << "107346300968";
    QTest::newRow("Ctrl+V, into the middle") << "ctrl+v" << QByteArray("Edit2") << "1073" << 2 << "ab\ncd"
                                             << "10ab73";
    QTest::newRow("Ctrl+V, over the selection") << "ctrl+v" << QByteArray("Edit1") << "999" << -1 << "5\n6" << "5";
    // The first line of this text is empty, so nothing is inserted and "34" is dropped with the
    // rest.
    QTest::newRow("Ctrl+V, break first") << "ctrl+v" << QByteArray("Edit1") << "12" << 2 << "\n34" << "12";
    QTest::newRow("Ctrl+V, paragraph separator") << "ctrl+v" << QByteArray("Edit1") << "" << 0 << "7\u20298"
                                                 << "7";
    // Blanks are kept on both sides: only a line break cuts the text.
    QTest::newRow("Ctrl+V, one line") << "ctrl+v" << QByteArray("Edit1") << "1" << 1 << " 2 " << "1 2 ";
    QTest::newRow("Shift+Insert") << "shift+insert" << QByteArray("Edit2") << "" << 0 << "717008790390\r\n"
                                  << "717008790390";
    QTest::newRow("menu Paste") << "menu" << QByteArray("Edit1") << "" << 0 << "42\n" << "42";
    QTest::newRow("insert") << "insert" << QByteArray("Edit2") << "12" << 1 << "x\ny" << "1x2";
    QTest::newRow("drop") << "drop" << QByteArray("Edit1") << "" << 0 << "8\n9" << "8";
    QTest::newRow("typed") << "typed" << QByteArray("Edit1") << "" << 0 << "12" << "12";
}

void GenerateTest::pasteKeepsTheFirstLine()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, box);
    QFETCH(QString, before);
    QFETCH(int, cursor);
    QFETCH(QString, text);
    QFETCH(QString, after);

    auto *edit = child<QLineEdit>(window.get(), box.constData());
    edit->setText(before);
    edit->setFocus();
    if (cursor < 0)
        edit->selectAll();
    else
        edit->setCursorPosition(cursor);
    // Set in every row, though only the pasting ways read it; the others are handed the text
    // directly.
    QGuiApplication::clipboard()->setText(text);
    if (how == QStringLiteral("ctrl+v")) {
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    } else if (how == QStringLiteral("shift+insert")) {
        QTest::keyClick(edit, Qt::Key_Insert, Qt::ShiftModifier);
    } else if (how == QStringLiteral("menu")) {
        edit->paste(); // what the context menu's Paste runs
    } else if (how == QStringLiteral("insert")) {
        edit->insert(text);
    } else if (how == QStringLiteral("drop")) {
        // sendEvent() delivers at once, so the data can live on the stack: it outlasts both
        // events. The drag enters before the drop, as in a real one.
        QMimeData data;
        data.setText(text);
        const QPointF at = QRectF(edit->rect()).center();
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &enter);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &drop);
        QVERIFY(drop.isAccepted());
    } else {
        // The Return typed after the text must add nothing to the box.
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    QCOMPARE(edit->text(), after);
}

// The whole path from a copied cell to the list. If the line break reached the quantity as a
// blank, the conversion would refuse it, as it does "3 " in command_data().
void GenerateTest::pastedSpreadsheetCellGenerates()
{
    child<QLineEdit>(window.get(), "Edit2")->setText(QStringLiteral("107346300968"));
    auto *edit1 = child<QLineEdit>(window.get(), "Edit1");
    edit1->setFocus();
    QGuiApplication::clipboard()->setText(QStringLiteral("3\r\n"));
    QTest::keyClick(edit1, Qt::Key_V, Qt::ControlModifier);
    QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    QCOMPARE(list(), QStringLiteral("107346300977\n107346300986\n107346300995\n\n"));
    QCOMPARE(catcher->texts(), QStringList());
}

WAYBILL_GUI_TEST_MAIN(GenerateTest)
#include "generate_test.moc"
