/*
 * Builds the main window, centres it when it is first shown, and turns the two rule buttons into
 * runs of numbers in Memo1. A click passes through guarded to its handler, and on to generate,
 * which checks the inputs and converts the quantity. From there appendRun has the core write the
 * run into a sink and copies the text to the memo. The public rule methods go straight to
 * appendRun, so they add to the list without clearing it.
 */
#include "tform1.h"

#include "application.h"
#include "boxes.h"
#include "buildconfig.h"
#include "exception.h"
#include "integer.h"
#include "qtext.h"
#include "ui_tform1.h"

#include <QScreen>
#include <QTabBar>
#include <QTextCursor>

namespace {

const QString kEmptyInputMessage = QStringLiteral("单号，数量不能为空");

} // namespace

QString mainWindowCaption()
{
    return QStringLiteral("快递单号生成器——欢迎加入用户交流QQ群：") + QStringLiteral(WAYBILL_GROUP_NUMBER);
}

TForm1::TForm1(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>())
{
    ui->setupUi(this);
    setWindowTitle(mainWindowCaption());
    ui->Label4->setText(ui->Label4->text() + QStringLiteral(WAYBILL_GROUP_NUMBER));

    // Labels size themselves to their text; the usage note wraps in its width.
    const auto labels = ui->TabSheet1->findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->wordWrap())
            label->setFixedHeight(label->heightForWidth(label->width()));
        else
            label->adjustSize();
    }

    connect(ui->Button1, &QPushButton::clicked, this, [this] { guarded([this] { Button1Click(ui->Button1); }); });
    connect(ui->Button2, &QPushButton::clicked, this, [this] { guarded([this] { Button2Click(ui->Button2); }); });
}

// Defined here, where ui_tform1.h makes Ui::TForm1 complete; the unique_ptr could not delete it in
// the header.
TForm1::~TForm1() = default;

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!shownOnce_) {
        // Show events come again after each hide, so the flag keeps a window the user has moved
        // where it is.
        shownOnce_ = true;
        placeAtFirstShow();
        ui->PageControl1->tabBar()->setFocus(Qt::OtherFocusReason);
    }
}

void TForm1::placeAtFirstShow()
{
    // Centred on the rectangle spanning all monitors, never above or left of it.
    const QScreen *s = screen();
    if (!s)
        return;
    const QRect desktop = s->virtualGeometry();
    const QSize outer = frameGeometry().size();
    // On a desktop 1920 wide starting at 0, an 800 wide window gets 960 - 400 = 560; one 2000 wide
    // would get -40 and is held at 0.
    const int left = std::max(desktop.left(), desktop.left() + desktop.width() / 2 - outer.width() / 2);
    const int top = std::max(desktop.top(), desktop.top() + desktop.height() / 2 - outer.height() / 2);
    move(left, top);
}

void TForm1::Button1Click(QObject *)
{
    generate(core::Rule::SfExpress);
}

void TForm1::Button2Click(QObject *)
{
    generate(core::Rule::OtherCouriers);
}

void TForm1::generate(core::Rule rule)
{
    const QString quantityText = ui->Edit1->text();
    if (quantityText.isEmpty()) {
        ShowMessage(kEmptyInputMessage);
        return;
    }
    const QString start = ui->Edit2->text();
    if (start.isEmpty()) {
        ShowMessage(kEmptyInputMessage);
        return;
    }
    try {
        // Cleared before the quantity is converted, so a quantity that StrToInt rejects leaves an
        // empty list behind its message.
        ui->Memo1->clear();
        // toU16 only views the characters, so quantityText has to stay alive during the call.
        const std::int32_t num = core::StrToInt(toU16(quantityText));
        appendRun(rule, start, num);
    } catch (const core::Exception &e) {
        ShowMessage(toQString(e.message()));
    }
}

void TForm1::calcutedanhao(const QString &str, int num)
{
    appendRun(core::Rule::SfExpress, str, num);
}

void TForm1::zhaijisong(const QString &str, int num)
{
    appendRun(core::Rule::OtherCouriers, str, num);
}

void TForm1::appendRun(core::Rule rule, const QString &str, int num)
{
    // The run is collected whole first: if runRule throws, the memo keeps the text it had.
    core::TextSink sink;
    core::runRule(rule, toU16(str), num, sink);
    QTextCursor cursor(ui->Memo1->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(toQString(sink.text()));
}
