#pragma once

#include <QUrl>
#include <QWidget>

class QLabel;
class QTextBrowser;

namespace tracking {

// What the tracking tab shows where the web engine cannot run: a short
// note, the tracking address as a link, and a button "在浏览器中打开". The
// link and the button open the address in the user's browser; nothing
// opens without a click, and a failure to open shows a line, not a box.
class FallbackPanel : public QWidget {
    Q_OBJECT
public:
    FallbackPanel(const QString &note, QWidget *parent);

    // The address the link shows and the link and the button open.
    void setAddress(const QUrl &url);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void open();
    void fitLinkHeight();

    QUrl url_;
    QTextBrowser *link_ = nullptr;
    QLabel *failed_ = nullptr;
};

} // namespace tracking
