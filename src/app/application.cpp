#include "application.h"

#include "platform/boxes.h"
#include "buildconfig.h"
#include "exception.h"
#include "qtext.h"
#include "platform/taskbar.h"
#include "platform/textrendering.h"

#include <QDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTranslator>
#include <qdrawutil.h>

#include <cstdlib>
#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

namespace {

// The window is laid out for lines of text 13 pixels high: Tahoma at 8 pt
// (11 pixels) on a 96 dpi screen.
constexpr int kDesignedTextHeight = 13;

// Tahoma 8 pt where installed; otherwise a CJK face that draws the Chinese
// texts well. A face whose lines are taller at 8 pt (Noto Sans CJK gives 16
// pixels) is taken at the largest pixel size that keeps the designed height,
// so that labels keep their places and none runs into the next.
QFont windowFont()
{
    QFont font = QApplication::font();
    const QStringList families = QFontDatabase::families();
    for (const char *name : {"Tahoma", "Noto Sans CJK SC", "WenQuanYi Micro Hei", "Droid Sans Fallback"}) {
        const QString family = QString::fromLatin1(name);
        if (families.contains(family)) {
            font = QFont(family);
            break;
        }
    }
    font.setPointSize(8);
    for (int pixels = QFontInfo(font).pixelSize() - 1; pixels >= 6 && lineHeight(font) > kDesignedTextHeight; --pixels)
        font.setPixelSize(pixels);
    return font;
}

// Enter and Return press the push button that has the focus, as on Windows;
// Qt's buttons take only Space outside dialogs. In a dialog Qt's own rules
// for its default button answer them.
class EnterPressesButtons final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyRelease:
            if (isEnter(*static_cast<QKeyEvent *>(event)) && !static_cast<QKeyEvent *>(event)->isAutoRepeat())
                held_ = nullptr;
            return false;
        case QEvent::FocusOut:
            if (watched == held_)
                held_ = nullptr;
            return false;
        case QEvent::KeyPress:
            break;
        default:
            return false;
        }
        const auto *key = static_cast<QKeyEvent *>(event);
        if (!isEnter(*key) || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto *button = qobject_cast<QPushButton *>(watched);
        if (!button || !button->hasFocus() || qobject_cast<QDialog *>(button->window()))
            return false;
        // Held down, the key presses the button once: presses that follow
        // the one that pressed it, until the key is let go or the focus leaves
        // the button, are its repeats. That is decided here rather than by the
        // event's repeat flag, which Windows' key mapping sets on the first
        // press after a box that the same key closed (the box took the key's
        // release), so that press would be lost.
        if (held_ != button && button->isEnabled()) {
            held_ = button;
            button->click();
        }
        return true;
    }

private:
    static bool isEnter(const QKeyEvent &key) { return key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter; }

    QPointer<QPushButton> held_; // the button the Enter key now held down pressed
};

// Fusion draws a plain frame (the list box's) with a pen that falls between
// the screen's pixels at scale factors such as 125 % and 150 %, losing
// sides of it; the same frame is drawn here on whole pixels of the screen.
class WholePixelFrames final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        if (element == PE_Frame && !(widget && widget->inherits("QComboBoxPrivateContainer"))) {
            // Fusion's colour for it: the window's colour, darkened.
            const QColor outline = option->palette.window().color().darker(140).lighter(108);
            qDrawPlainRect(painter, option->rect, outline, 1);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// Qt's own texts (the save dialog, the edit boxes' context menu) in the
// user's language, from the translations installed with Qt.
void installQtTranslations(QCoreApplication &app)
{
    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(), QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

// The failure's class as the fatal box names it. The GNU and Clang ABI keep
// mangled names in type_info and offer a demangler; MSVC's names are readable.
QString typeName(const std::type_info &type)
{
#if __has_include(<cxxabi.h>)
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name;
#else
    return QString::fromUtf8(type.name());
#endif
}

} // namespace

int lineHeight(const QFont &font)
{
    static const QString sample = QStringLiteral("单号：数量：其他示例：0123456789");
    return QFontMetrics(font).boundingRect(QRect(), Qt::TextSingleLine, sample).height();
}

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("waybillgen"));
    setApplicationVersion(QStringLiteral(WAYBILL_VERSION));
    // Window and taskbar icon; the desktop file name lets the desktop match the
    // running window to its menu entry and icon.
    Q_INIT_RESOURCE(resources);
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/waybillgen-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
    setDesktopFileName(QStringLiteral(WAYBILL_APP_ID));
    installQtTranslations(*this);
    const QFont font = windowFont();
    setFont(font);
    chooseTextRendering(font);
    installEventFilter(new EnterPressesButtons(this));
    if (style()->name() == QLatin1String("fusion"))
        setStyle(new WholePixelFrames(style()->name()));
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportCurrentException();
        return false;
    }
}

void Application::reportCurrentException()
{
    try {
        throw;
    } catch (const core::Exception &e) {
        showErrorBox(toQString(e.message()));
    } catch (const std::exception &e) {
        showErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        showErrorBox(QStringLiteral("Unknown exception"));
    }
}

int runMainWindow(const std::function<std::unique_ptr<QWidget>()> &makeWindow)
{
    std::unique_ptr<QWidget> window;
    try {
        window = makeWindow();
    } catch (const core::Exception &e) {
        showFatalBox(QStringLiteral("Exception %1: %2").arg(typeName(typeid(e)), toQString(e.message())));
        return 1;
    } catch (const std::exception &e) {
        showFatalBox(QStringLiteral("Exception %1: %2").arg(typeName(typeid(e)), QString::fromUtf8(e.what())));
        return 1;
    }
    taskbar::standFor(*window);
    window->show();
    const int code = QApplication::exec();
    window.reset();
    return code;
}
