#include "fallback.h"

#include "engineloader.h"
#include "window/wholepixels.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLayoutItem>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <cmath>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tracking {

QString engineMissingNote()
{
    return QStringLiteral("内嵌浏览器不可用，无法在这里显示查询页面。请在浏览器中打开：");
}

QString sandboxNote()
{
    return QStringLiteral("以 root 身份运行时，内嵌浏览器的安全沙箱无法启动，因此这里不显示查询页面。"
                          "请以普通用户身份运行本程序，或在浏览器中打开：");
}

QString loadingNote()
{
    return QStringLiteral("正在打开查询页面，请稍候。也可以在浏览器中打开：");
}

QString loadFailedNote()
{
    return QStringLiteral("查询页面未能打开，可能是网络不通或网站暂时无法访问。再次切换到本页时会重新打开，也可以在浏览器中打开：");
}

QString pageEndedNote()
{
    return QStringLiteral("显示查询页面的内嵌浏览器进程意外结束。再次切换到本页时会重新打开，也可以在浏览器中打开：");
}

QString refusal()
{
    if (!engine::moduleFound())
        return engineMissingNote();
    // Run as root, the engine's sandbox refuses to start and takes the whole
    // program down with it. Switching the sandbox off is the user's call, never
    // the program's, so without that switch the engine is not even loaded.
    if (runningAsRoot() && !sandboxSwitchedOff(QProcessEnvironment::systemEnvironment(), QCoreApplication::arguments()))
        return sandboxNote();
    return {};
}

bool runningAsRoot()
{
#ifdef Q_OS_UNIX
    return getuid() == 0 || geteuid() == 0;
#else
    return false; // on Windows the engine's sandbox works for administrators too
#endif
}

bool sandboxSwitchedOff(const QProcessEnvironment &environment, const QStringList &arguments)
{
    if (environment.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")))
        return true;
    QStringList flags;
    const QString flagsVariable = QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
    if (environment.contains(flagsVariable)) {
        flags = QProcess::splitCommand(environment.value(flagsVariable));
    } else {
        const qsizetype start = arguments.indexOf(QStringLiteral("--webEngineArgs"));
        if (start >= 0)
            flags = arguments.mid(start + 1);
    }
    // Chromium takes a switch with one dash or two, and with or without a value.
    for (const QString &flag : std::as_const(flags)) {
        QStringView name(flag);
        if (name.startsWith(u"--"))
            name = name.mid(2);
        else if (name.startsWith(u'-'))
            name = name.mid(1);
        else
            continue;
        if (name.left(name.indexOf(u'=')) == u"no-sandbox")
            return true;
    }
    return false;
}

namespace {

constexpr char16_t kBreakMark = u'\u200b'; // zero-width space

std::function<bool(const QUrl &)> &opener()
{
    static std::function<bool(const QUrl &)> instance;
    return instance;
}

// The address as a link that the keyboard reaches as one stop, like the
// button beside it: Tab enters and leaves it, a frame shows the focus, and
// Enter or Space opens it. Copying gives the address without the marks that
// let it wrap.
class AddressView final : public QTextBrowser {
public:
    AddressView(QWidget *parent, std::function<void()> activated)
        : QTextBrowser(parent), activated_(std::move(activated))
    {
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // The one link is the whole stop: Tab goes on to the next control
    // rather than from link to link inside the text.
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }

    void keyPressEvent(QKeyEvent *event) override
    {
        const int key = event->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)
            && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!event->isAutoRepeat())
                activated_();
            return;
        }
        QTextBrowser::keyPressEvent(event);
    }

    void focusInEvent(QFocusEvent *event) override
    {
        QTextBrowser::focusInEvent(event);
        viewport()->update();
    }

    void focusOutEvent(QFocusEvent *event) override
    {
        QTextBrowser::focusOutEvent(event);
        viewport()->update();
    }

    void paintEvent(QPaintEvent *event) override
    {
        QTextBrowser::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(viewport());
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = viewport()->rect();
        option.backgroundColor = palette().color(QPalette::Window);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }

    QMimeData *createMimeDataFromSelection() const override
    {
        auto *data = new QMimeData;
        QString text = textCursor().selectedText();
        text.remove(QChar(kBreakMark));
        data->setText(text);
        return data;
    }

private:
    std::function<void()> activated_;
};

// Places its widget as the layout says, then on whole pixels of the screen
// (see wholePixelGeometry): for the framed button.
class WholePixelItem final : public QWidgetItem {
public:
    using QWidgetItem::QWidgetItem;

    void setGeometry(const QRect &rect) override
    {
        QWidgetItem::setGeometry(rect);
        QWidget *w = widget();
        if (!isEmpty() && w->parentWidget())
            w->setGeometry(wholePixelGeometry(*w->parentWidget(), w->geometry(), w->devicePixelRatioF()));
    }
};

} // namespace

QString wrappableAddress(const QString &address)
{
    QString shown;
    shown.reserve(address.size() + 16);
    for (qsizetype i = 0; i < address.size(); ++i) {
        const QChar c = address[i];
        shown += c;
        // Not inside "//", which reads as one mark.
        const bool slashes = c == u'/' && i + 1 < address.size() && address[i + 1] == u'/';
        if ((c == u'/' || c == u'?' || c == u'&' || c == u'=') && !slashes && i + 1 < address.size())
            shown += QChar(kBreakMark);
    }
    return shown;
}

FallbackPanel::FallbackPanel(const QString &note, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("WebBrowser1"));

    note_ = new QLabel(note, this);
    note_->setObjectName(QStringLiteral("TrackingNote"));
    note_->setWordWrap(true);

    // The address has no spaces for a label to wrap at, so it sits in a
    // borderless text view that wraps where wrappableAddress() allows and
    // copies the address as it is.
    link_ = new AddressView(this, [this] { open(); });
    link_->setObjectName(QStringLiteral("TrackingLink"));
    link_->setOpenLinks(false);
    link_->setFrameShape(QFrame::NoFrame);
    link_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    link_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    link_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    link_->viewport()->setAutoFillBackground(false);
    // Room for the focus frame around the address.
    link_->document()->setDocumentMargin(3);
    link_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    connect(link_, &QTextBrowser::anchorClicked, this, &FallbackPanel::open);

    auto *button = new QPushButton(QStringLiteral("在浏览器中打开"), this);
    button->setObjectName(QStringLiteral("OpenInBrowser"));
    connect(button, &QPushButton::clicked, this, &FallbackPanel::open);

    failed_ = new QLabel(QStringLiteral("未能打开浏览器，请复制上面的地址，在浏览器中打开。"), this);
    failed_->setObjectName(QStringLiteral("OpenFailed"));
    failed_->setWordWrap(true);
    failed_->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    layout->addWidget(note_);
    layout->addWidget(link_);
    auto *buttonItem = new WholePixelItem(button);
    buttonItem->setAlignment(Qt::AlignLeft);
    layout->addItem(buttonItem);
    layout->addWidget(failed_);
    layout->addStretch(1);
}

FallbackPanel *FallbackPanel::covering(QWidget *view)
{
    auto *panel = new FallbackPanel(QString(), view);
    panel->setObjectName(QStringLiteral("TrackingFallback"));
    panel->setAutoFillBackground(true); // nothing of the page shows through
    panel->setGeometry(view->rect());
    panel->covered_ = view;
    view->installEventFilter(panel);
    return panel;
}

bool FallbackPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    // The engine may add a widget to the view while the panel covers it (the
    // page's, as the first load starts): the panel stays above it, and it out
    // of the focus chain.
    if (watched == parent() && event->type() == QEvent::ChildPolished && !isHidden()
        && static_cast<QChildEvent *>(event)->child() != this) {
        raise();
        setViewFocusable(false);
    }
    return QWidget::eventFilter(watched, event);
}

bool FallbackPanel::event(QEvent *event)
{
    if (covered_ && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        setViewFocusable(event->type() == QEvent::HideToParent);
    return QWidget::event(event);
}

void FallbackPanel::setViewFocusable(bool focusable)
{
    // The page draws into widgets of the engine's inside the view, made as
    // the page needs them: each is kept out of the focus chain while covered,
    // so that Tab cannot send the keys to a page nobody sees.
    const auto widgets = covered_->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        if (w == this || isAncestorOf(w))
            continue;
        const QVariant kept = w->property("waybillFocusPolicy");
        if (!focusable) {
            if (!kept.isValid())
                w->setProperty("waybillFocusPolicy", int(w->focusPolicy()));
            w->setFocusPolicy(Qt::NoFocus);
            if (w->hasFocus())
                link_->setFocus(Qt::OtherFocusReason);
        } else if (kept.isValid()) {
            w->setFocusPolicy(Qt::FocusPolicy(kept.toInt()));
            w->setProperty("waybillFocusPolicy", QVariant());
        }
    }
}

void FallbackPanel::setNote(const QString &note)
{
    note_->setText(note);
}

void FallbackPanel::setAddress(const QUrl &url)
{
    if (url == url_)
        return;
    url_ = url;
    const QString address = url.toString(QUrl::FullyEncoded);
    // Spaced lines: the underline of one line would otherwise touch the
    // tops of the next where glyphs come out taller than the font says
    // (Windows at 150 %).
    link_->setHtml(QStringLiteral("<p style=\"line-height: 130%\"><a href=\"%1\">%2</a></p>")
                       .arg(address.toHtmlEscaped(), wrappableAddress(address).toHtmlEscaped()));
    fitLinkHeight();
}

void FallbackPanel::newAttempt()
{
    failed_->hide();
}

void FallbackPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitLinkHeight();
}

void FallbackPanel::fitLinkHeight()
{
    // As tall as the wrapped address at the width the layout gives it.
    const QMargins margins = layout()->contentsMargins();
    link_->document()->setTextWidth(width() - margins.left() - margins.right());
    link_->setFixedHeight(int(std::ceil(link_->document()->size().height())));
}

void FallbackPanel::open()
{
    const bool opened = opener() ? opener()(url_) : QDesktopServices::openUrl(url_);
    failed_->setVisible(!opened);
}

void testing::setOpener(std::function<bool(const QUrl &)> open)
{
    opener() = std::move(open);
}

} // namespace tracking
