// Qt's own texts in the Windows zip: check-zip.sh copies this test into the
// unpacked folder and runs it there under a Chinese locale, so Qt reads the
// qt.conf beside it and the translations shipped in the folder, as the
// program does. The context menus of the list and of the edit boxes, and the
// link's menu, must be Chinese.
#include "guitest.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>

namespace {

// The entries of the context menu `target` opens for the menu key, without
// their shortcuts; the menu is closed again.
QStringList contextMenuTexts(QWidget *target)
{
    QStringList texts;
    const auto take = [&texts] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        const auto actions = menu->actions();
        for (const QAction *action : actions)
            if (!action->isSeparator())
                texts << action->text().section(u'\t', 0, 0);
        menu->close();
    };
    // A menu shown with exec() is read from inside its own event loop.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, take);
    closer.start();
    const QPoint at = target->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Keyboard, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &event);
    if (texts.isEmpty())
        take(); // one shown with popup()
    return texts;
}

} // namespace

class WindowsZipTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void translationsAreTheFolders()
    {
        QCOMPARE(QLocale().name(), QStringLiteral("zh_CN"));
        QCOMPARE(QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath)).canonicalPath(),
                 QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/translations")).canonicalPath());
    }

    void contextMenusAreChinese_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("list") << QStringLiteral("Memo1");
        QTest::newRow("start number box") << QStringLiteral("Edit2");
        QTest::newRow("quantity box") << QStringLiteral("Edit1");
    }

    void contextMenusAreChinese()
    {
        QFETCH(QString, control);
        auto window = shownWindow();
        auto *target = window->findChild<QWidget *>(control);
        QVERIFY(target);
        target->setFocus();

        const QStringList texts = contextMenuTexts(target);

        QVERIFY2(texts.contains(QStringLiteral("全选")), qPrintable(texts.join(u'|')));
        QVERIFY2(!texts.contains(QStringLiteral("Select All")), qPrintable(texts.join(u'|')));
    }

    void linkMenuIsChinese()
    {
        // The label's own menu is private to Qt; its entry comes from this text.
        QCOMPARE(QCoreApplication::translate("QWidgetTextControl", "Copy &Link Location"),
                 QStringLiteral("复制链接地址(&L)"));
    }
};

WAYBILL_GUI_TEST_MAIN(WindowsZipTest)
#include "windows_zip_test.moc"
