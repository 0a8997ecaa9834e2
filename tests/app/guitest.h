#pragma once

#include "application.h"
#include "platform/boxes.h"
#include "list/listhistory.h"
#include "window/tform1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

// What a message or error box showed.
struct ShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Outside a ModalCatcher no dialog may open: a real modal box would wait for
// a click that never comes. The test program ends at once, naming the box.
inline int unexpectedDialog(QDialog &dialog)
{
    const auto *box = qobject_cast<QMessageBox *>(&dialog);
    qFatal("a modal dialog opened with nothing to answer it: \"%s\" %s", qPrintable(dialog.windowTitle()),
           box ? qPrintable(box->text()) : "");
    return QDialog::Rejected;
}

// Takes every modal dialog the program opens while it lives: message boxes
// are recorded and answered with their default button; any other dialog goes
// to `onDialog` (rejected when none is set).
class ModalCatcher {
public:
    ModalCatcher()
    {
        modal::setHook([this](QDialog &dialog) { return handle(dialog); });
    }
    ~ModalCatcher() { modal::setHook(unexpectedDialog); }
    ModalCatcher(const ModalCatcher &) = delete;
    ModalCatcher &operator=(const ModalCatcher &) = delete;

    std::vector<ShownBox> boxes;
    std::function<int(QDialog &)> onDialog;
    // The button a question box is answered with, by its text; its default
    // button when empty. Called with the box's text when set.
    std::function<QString(const QString &text)> answer;

    // The texts of the boxes shown so far, in order.
    QStringList texts() const
    {
        QStringList shown;
        for (const ShownBox &box : boxes)
            shown << box.text;
        return shown;
    }

private:
    int handle(QDialog &dialog)
    {
        if (auto *box = qobject_cast<QMessageBox *>(&dialog)) {
            ShownBox shown{box->windowTitle(), box->text(), box->icon(), {}};
            const auto buttons = box->buttons();
            for (QAbstractButton *b : buttons)
                shown.buttons << b->text();
            boxes.push_back(shown);
            const QString chosen = answer ? answer(box->text()) : QString();
            for (QAbstractButton *b : buttons)
                if (!chosen.isEmpty() && b->text() == chosen) {
                    b->click();
                    return box->result();
                }
            return QMessageBox::Ok;
        }
        return onDialog ? onDialog(dialog) : int(QDialog::Rejected);
    }
};

// A real drag: the button held at `grab` in `source`, moved away (the drag
// then runs until the button is let go), let go over `drop` in `target`.
inline void realDrag(QWidget *source, QPoint grab, QWidget *target, QPoint drop)
{
    QTest::mousePress(source, Qt::LeftButton, {}, grab);
    QTimer::singleShot(100, target, [=] {
        QTest::mouseMove(target, drop - QPoint(1, 0));
        QTest::mouseMove(target, drop);
        QTimer::singleShot(100, target, [=] { QTest::mouseRelease(target, Qt::LeftButton, {}, drop); });
    });
    QTest::mouseMove(source, grab + QPoint(0, QApplication::startDragDistance() + 5));
}

// What the screen shows of `widget`: the offscreen platform's screen reads
// the window's backing store, where the widget last painted.
inline QImage drawn(QWidget *widget)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    return widget->screen()
        ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage();
}

// The whole of `window` as the screen shows it, in the screen's pixels. The
// offscreen platform hands back only the top left of a scaled window; there
// what the window paints stands for the screen.
inline QImage drawnWindow(QWidget *window)
{
    const QImage image = drawn(window);
    const QSize whole = (QSizeF(window->size()) * image.devicePixelRatio()).toSize();
    if (std::abs(image.width() - whole.width()) > 1 || std::abs(image.height() - whole.height()) > 1)
        return window->grab().toImage();
    return image;
}

// Answers the next save dialogs with `path` and Save, as a user typing the
// whole name would. The name is typed into Qt's own dialog: Windows' native
// one, which the program uses there, has no widgets to type into.
inline void answerSaveDialogWith(ModalCatcher &catcher, const QString &path)
{
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    catcher.onDialog = [path](QDialog &dialog) {
        auto *fd = qobject_cast<QFileDialog *>(&dialog);
        if (!fd)
            return int(QDialog::Rejected);
        auto *name = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        auto *buttons = fd->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        if (!name || !buttons)
            qFatal("the save dialog has no name box or buttons");
        name->setText(path);
        buttons->button(QDialogButtonBox::Save)->click();
        return fd->result();
    };
}

template <class T>
T *child(QWidget *window, const char *name)
{
    T *found = window->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Holds a run (a generate or a long paste) at its second slice until the
// window shows its progress, however fast the machine, counting the slices
// into `slices`. The hook goes with the returned guard.
[[nodiscard]] inline auto progressShownBySecondSlice(TForm1 &window, int &slices)
{
    auto *list = window.findChild<NumberList *>();
    auto *progress = child<QProgressBar>(&window, "RunProgress");
    list->setSliceHook([&slices, progress] {
        if (++slices == 2)
            while (!progress->isVisible())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    });
    return qScopeGuard([list] { list->setSliceHook({}); });
}

// What is wrong with how the controls of `page` sit: two visible controls
// that overlap, a control reaching out of the page, or a label whose text
// does not fit its rectangle (a wrapping label: at its width). Empty when
// nothing is.
inline QStringList layoutFaults(QWidget *page)
{
    QStringList faults;
    QList<QWidget *> shown;
    const auto children = page->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *w : children)
        if (w->isVisible())
            shown << w;
    const auto name = [](const QWidget *w) { return w->objectName(); };
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QWidget *a = shown[i];
        if (!page->rect().contains(a->geometry()))
            faults << QStringLiteral("%1 reaches out of %2").arg(name(a), name(page));
        for (qsizetype j = i + 1; j < shown.size(); ++j)
            if (a->geometry().intersects(shown[j]->geometry()))
                faults << QStringLiteral("%1 overlaps %2").arg(name(a), name(shown[j]));
        if (auto *label = qobject_cast<const QLabel *>(a)) {
            const QSize needed = label->wordWrap()
                ? QSize(label->width(), label->heightForWidth(label->width()))
                : label->sizeHint();
            if (needed.width() > label->width() || needed.height() > label->height())
                faults << QStringLiteral("%1 needs %2x%3 for its text, has %4x%5")
                              .arg(name(a)).arg(needed.width()).arg(needed.height())
                              .arg(label->width()).arg(label->height());
        }
    }
    return faults;
}

// Whether a pixel is drawn clearly darker than `background`: a line of a
// border or a stroke of text.
inline bool inked(QRgb pixel, QRgb background)
{
    return qGray(background) - qGray(pixel) > 24;
}

// What is wrong with the border of `control` (a box, button or list) in its
// window: a side on which none shows, or one whose outer line differs from
// that of the side it pairs with (the right from the bottom, the left from
// the top), as when a control ending inside a pixel of the screen loses the
// outer line of its right side. Along the middle half of each side, the
// outer line is the first pixel from the control's edge inward (within as
// many as the scale factor makes of one, and one more) that differs from the
// window behind the control: darker, or lighter as the Windows style draws a
// raised button's top and left. Empty when nothing is wrong.
inline QStringList borderFaults(QWidget *control)
{
    QWidget *window = control->window();
    // What the screen shows, not what the window would paint: a side lost
    // where the system puts the window's pixels on the screen counts too.
    const QImage image = drawnWindow(window);
    const qreal ratio = image.devicePixelRatio();
    const QRect logical(control->mapTo(window, QPoint(0, 0)), control->size());
    const int left = qFloor(logical.left() * ratio), top = qFloor(logical.top() * ratio);
    const int right = qCeil((logical.right() + 1) * ratio) - 1, bottom = qCeil((logical.bottom() + 1) * ratio) - 1;
    const int background = qGray(control->parentWidget()->palette().color(QPalette::Window).rgb());
    const int depth = qCeil(ratio) + 1;
    // The grey of the side's outer line where most of the side has one; -1 where it has none.
    const auto outerLine = [&](bool horizontal, int edge, int inward) {
        QList<int> greys;
        int looked = 0;
        const int from = horizontal ? left : top, to = horizontal ? right : bottom;
        for (int along = from + (to - from) / 4; along < to - (to - from) / 4; ++along, ++looked)
            for (int in = 0; in < depth; ++in) {
                const int across = edge + in * inward;
                const int grey = qGray(horizontal ? image.pixel(along, across) : image.pixel(across, along));
                if (std::abs(grey - background) > 8) {
                    greys << grey;
                    break;
                }
            }
        if (greys.size() * 10 < looked * 9)
            return -1;
        std::sort(greys.begin(), greys.end());
        return greys[greys.size() / 2];
    };
    const int topLine = outerLine(true, top, 1), bottomLine = outerLine(true, bottom, -1);
    const int leftLine = outerLine(false, left, 1), rightLine = outerLine(false, right, -1);
    QStringList faults;
    for (const auto &[name, line] : {std::pair{"top", topLine}, {"bottom", bottomLine}, {"left", leftLine}, {"right", rightLine}})
        if (line < 0)
            faults << QStringLiteral("no border at its %1").arg(QLatin1String(name));
    const auto pair = [&faults](const char *side, int line, const char *other, int otherLine) {
        if (line >= 0 && otherLine >= 0 && std::abs(line - otherLine) > 24)
            faults << QStringLiteral("its %1 is drawn in grey %2, its %3 in %4")
                          .arg(QLatin1String(side)).arg(line).arg(QLatin1String(other)).arg(otherLine);
    };
    // The Windows style's frames, raised or sunken, draw a side as they draw
    // its pair. Fusion's outline falls on half pixels and its inner light line
    // shows on some sides only, so there only the presence of a border counts.
    if (control->style()->name().startsWith(QLatin1String("windows"), Qt::CaseInsensitive)) {
        pair("right", rightLine, "bottom", bottomLine);
        pair("left", leftLine, "top", topLine);
    }
    return faults;
}

// How dark the text within `area` of `widget` is drawn, as the screen shows
// it: how far its darkest pixel goes from the background (the commonest grey
// there) towards the grey of `text`, the colour it is written in; 1 when all
// the way, 0 when no stroke is darker than the background. Text in strokes
// thinner than a pixel, drawn all in greys, comes out near 0.5 and looks
// disabled; the grab is compared rather than what the program asks for.
inline double textDarkness(QWidget *widget, const QRect &area, const QColor &text)
{
    QWidget *window = widget->window();
    const QImage shown = drawnWindow(window);
    const qreal ratio = shown.devicePixelRatio();
    const QRect inWindow = area.translated(widget->mapTo(window, QPoint(0, 0)));
    const QRect inside = QRect(qFloor(inWindow.left() * ratio), qFloor(inWindow.top() * ratio),
                               qFloor(inWindow.width() * ratio), qFloor(inWindow.height() * ratio))
                             .intersected(shown.rect());
    std::array<int, 256> count{};
    int darkest = 255;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const int grey = qGray(shown.pixel(x, y));
            ++count[grey];
            darkest = std::min(darkest, grey);
        }
    const int background = int(std::max_element(count.begin(), count.end()) - count.begin());
    const int ink = qGray(text.rgb());
    if (background - ink <= 0)
        return 0;
    return (background - darkest) / double(background - ink);
}

// Whether the text of `label` is cut at its top or bottom: strokes in its
// first or last row of pixels.
inline bool textCut(QLabel *label)
{
    const QImage image = label->grab().toImage();
    const QRgb background = label->palette().color(label->backgroundRole()).rgb();
    for (int y : {0, image.height() - 1})
        for (int x = 0; x < image.width(); ++x)
            if (inked(image.pixel(x, y), background))
                return true;
    return false;
}

// The real main window, shown and exposed.
inline std::unique_ptr<TForm1> shownWindow()
{
    auto window = std::make_unique<TForm1>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qFatal("window not exposed");
    return window;
}

// Runs `steps` once the event loop has started, for a test that hands control
// to a loop which returns only when its window closes (runMainWindow). A
// failing QVERIFY or QCOMPARE returns from `steps` before they close it, so
// every window is then closed here: the loop ends and the test fails at once
// instead of waiting for its time-out.
inline void inEventLoop(std::function<void()> steps)
{
    QTimer::singleShot(0, [steps = std::move(steps)] {
        steps();
        if (QTest::currentTestFailed())
            QApplication::closeAllWindows();
    });
}

// The settings the program keeps between runs go to a folder of the test's
// own, never the user's; returns that folder, removed when it goes.
inline std::unique_ptr<QTemporaryDir> isolatedSettings()
{
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid())
        qFatal("no folder for the settings");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir->path());
    return dir;
}

// A QtTest main that runs under the program's own application object, so the
// error box and the window font are the program's.
#define WAYBILL_GUI_TEST_MAIN(TestClass)                  \
    int main(int argc, char **argv)                       \
    {                                                     \
        Application app(argc, argv);                      \
        const auto settingsDir = isolatedSettings();      \
        modal::setHook(unexpectedDialog);                 \
        TestClass test;                                   \
        return QTest::qExec(&test, argc, argv);           \
    }

// Checks that need an environment of their own (a locale, a display with a
// window manager) run in a child process: the same test program, started by
// runChildTest with this variable set, runs one function of ChildClass.
#define WAYBILL_CHILD_VARIABLE "WAYBILL_TEST_CHILD"
#define WAYBILL_GUI_TEST_MAIN_WITH_CHILD(TestClass, ChildClass)   \
    int main(int argc, char **argv)                               \
    {                                                             \
        Application app(argc, argv);                              \
        const auto settingsDir = isolatedSettings();              \
        modal::setHook(unexpectedDialog);                         \
        if (qEnvironmentVariableIsSet(WAYBILL_CHILD_VARIABLE)) {  \
            ChildClass child;                                     \
            return QTest::qExec(&child, argc, argv);              \
        }                                                         \
        TestClass test;                                           \
        return QTest::qExec(&test, argc, argv);                   \
    }

struct ChildRun {
    bool passed = false;
    QByteArray output;
};

// Runs `function` of the child test class in a child process with
// environment `env`.
inline ChildRun runChildTest(const QString &function, QProcessEnvironment env)
{
    env.insert(QStringLiteral(WAYBILL_CHILD_VARIABLE), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {function});
    if (!child.waitForStarted())
        return {false, "the child did not start: " + child.errorString().toLocal8Bit()};
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return {false, "timed out\n" + child.readAll()};
    }
    return {child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, child.readAll()};
}

// Builds the locale `name` ("zh_CN.UTF-8") of glibc's sources into `dir`,
// for LOCPATH: no locale need be installed on the machine. Returns why it
// failed, or nothing.
inline QString buildLocale(const QString &dir, const QString &name)
{
    const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
    if (localedef.isEmpty())
        return QStringLiteral("localedef is missing (Debian package locales)");
    const qsizetype dot = name.indexOf(u'.');
    QProcess def;
    def.setProcessChannelMode(QProcess::MergedChannels);
    def.start(localedef, {QStringLiteral("-c"), QStringLiteral("-i"), name.left(dot), QStringLiteral("-f"),
                          name.mid(dot + 1), dir + u'/' + name});
    def.waitForFinished(60000);
    if (!QFileInfo::exists(dir + u'/' + name + QStringLiteral("/LC_CTYPE")))
        return QStringLiteral("localedef could not build %1: %2").arg(name, QString::fromLocal8Bit(def.readAll()));
    return {};
}
