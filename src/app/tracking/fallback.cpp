#include "fallback.h"

#include "engineloader.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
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

FallbackPanel::FallbackPanel(const QString &note, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("WebBrowser1"));

    note_ = new QLabel(note, this);
    note_->setObjectName(QStringLiteral("TrackingNote"));
    note_->setWordWrap(true);

    // The address has no spaces for a label to wrap at, so it sits in a
    // borderless text view that wraps anywhere and copies the address as it is.
    link_ = new QTextBrowser(this);
    link_->setObjectName(QStringLiteral("TrackingLink"));
    link_->setOpenLinks(false);
    link_->setFrameShape(QFrame::NoFrame);
    link_->setWordWrapMode(QTextOption::WrapAnywhere);
    link_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    link_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    link_->viewport()->setAutoFillBackground(false);
    link_->document()->setDocumentMargin(0);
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
    layout->addWidget(button, 0, Qt::AlignLeft);
    layout->addWidget(failed_);
    layout->addStretch(1);
}

FallbackPanel *FallbackPanel::covering(QWidget *view)
{
    auto *panel = new FallbackPanel(QString(), view);
    panel->setObjectName(QStringLiteral("TrackingFallback"));
    panel->setAutoFillBackground(true); // nothing of the page shows through
    panel->setGeometry(view->rect());
    view->installEventFilter(panel);
    return panel;
}

bool FallbackPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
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
    const QString shown = url.toString(QUrl::FullyEncoded).toHtmlEscaped();
    // Spaced lines: the underline of one line would otherwise touch the
    // tops of the next where glyphs come out taller than the font says
    // (Windows at 150 %).
    link_->setHtml(QStringLiteral("<p style=\"line-height: 130%\"><a href=\"%1\">%1</a></p>").arg(shown));
    fitLinkHeight();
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
    failed_->setVisible(!QDesktopServices::openUrl(url_));
}

} // namespace tracking
