/*
 * Stands in for the web page with a note, the address as a link and a button. setAddress keeps the
 * URL and draws the link from it; the link and the button both lead to open, which hands that
 * stored URL to the system's browser. The link's height is refitted when the address or the
 * panel's size changes, since the wrapping depends on both.
 */
#include "tracking_fallback.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <cmath>

namespace tracking {

FallbackPanel::FallbackPanel(const QString &note, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("WebBrowser1"));

    auto *text = new QLabel(note, this);
    text->setObjectName(QStringLiteral("TrackingNote"));
    text->setWordWrap(true);

    // The address has no spaces for a label to wrap at, so it sits in a
    // borderless text view that wraps anywhere and copies the address as it is.
    link_ = new QTextBrowser(this);
    link_->setObjectName(QStringLiteral("TrackingLink"));
    // Off, or the view would try to load the clicked address itself; anchorClicked is still
    // emitted.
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
    layout->addWidget(text);
    layout->addWidget(link_);
    layout->addWidget(button, 0, Qt::AlignLeft);
    layout->addWidget(failed_);
    layout->addStretch(1);
}

void FallbackPanel::setAddress(const QUrl &url)
{
    if (url == url_)
        return;
    url_ = url;
    // Escaped so that an & in the query is not read as the start of an HTML entity.
    const QString shown = url.toString(QUrl::FullyEncoded).toHtmlEscaped();
    link_->setHtml(QStringLiteral("<a href=\"%1\">%1</a>").arg(shown));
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
    // A panel 432 wide leaves 432 - 16 - 16 = 400 for the text; a height of 33.2 then becomes 34,
    // as no scroll bar could reach a cut line.
    link_->document()->setTextWidth(width() - margins.left() - margins.right());
    link_->setFixedHeight(int(std::ceil(link_->document()->size().height())));
}

void FallbackPanel::open()
{
    // A later success hides the line again.
    failed_->setVisible(!QDesktopServices::openUrl(url_));
}

} // namespace tracking
