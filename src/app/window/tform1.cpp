#include "tform1.h"

#include "application.h"
#include "platform/boxes.h"
#include "buildconfig.h"
#include "exception.h"
#include "export/exportcommand.h"
#include "integer.h"
#include "platform/memorybudget.h"
#include "list/listhistory.h"
#include "qtext.h"
#include "tracking/tracking.h"
#include "ui_tform1.h"
#include "window/wholepixels.h"

#include <algorithm>
#include <cmath>
#include <QCloseEvent>
#include <QRegularExpression>
#include <QLocale>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTextDocument>
#include <QTimer>
#include <QValidator>
#include <QWindow>

#include <functional>
#include <optional>
#include <utility>

namespace {

const QString kEmptyInputMessage = QStringLiteral("单号，数量不能为空");

// A run that is still going after this long shows its progress.
constexpr int kProgressDelayMs = 150;

QString megabytes(std::uint64_t bytes)
{
    return QLocale().toString(qulonglong(bytes / (1024 * 1024)));
}

// Keeps a single-line box to one line, as a single-line edit box of Windows
// does: of text that comes in with a line break (a paste, a drop), only what
// precedes the first break is kept. Typed text holds no line break.
class FirstLineOnly final : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString &text, int &cursor) const override
    {
        // The box held no break before, and the text just put in ends at
        // the cursor: the break and what follows it up to there go.
        for (qsizetype at = firstBreak(text); at >= 0; at = firstBreak(text)) {
            const qsizetype end = cursor > at ? cursor : text.size();
            text.remove(at, end - at);
            cursor = int(at);
        }
        return Acceptable;
    }

private:
    static qsizetype firstBreak(const QString &text)
    {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text[i].unicode();
            if (c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029')
                return i;
        }
        return -1;
    }
};

// Centred on the rectangle spanning all monitors, frame included, never
// above or left of it.
void centreOnDesktop(QWindow &window)
{
    const QScreen *s = window.screen();
    if (!s)
        return;
    const QRect desktop = s->virtualGeometry();
    const QSize outer = window.frameGeometry().size();
    const int left = std::max(desktop.left(), desktop.left() + desktop.width() / 2 - outer.width() / 2);
    const int top = std::max(desktop.top(), desktop.top() + desktop.height() / 2 - outer.height() / 2);
    window.setFramePosition(QPoint(left, top));
}

// Calls `framed` once, when the frame around `window` first differs from the
// frame it has now; lives as long as the window if that never happens.
class FrameWatcher : public QObject {
public:
    FrameWatcher(QWindow &window, std::function<void()> framed)
        : QObject(&window), before_(window.frameMargins()), framed_(std::move(framed))
    {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const auto type = event->type();
        if (type != QEvent::Move && type != QEvent::Resize && type != QEvent::Expose)
            return false;
        // While the manager builds its frame the margins read can be
        // nonsense (negative); the frame is there once they make sense.
        const QMargins now = static_cast<QWindow *>(watched)->frameMargins();
        if (now != before_ && now.left() >= 0 && now.top() >= 0 && now.right() >= 0 && now.bottom() >= 0) {
            watched->removeEventFilter(this);
            deleteLater();
            framed_();
        }
        return false;
    }

private:
    QMargins before_;
    std::function<void()> framed_;
};

class DiscardLines final : public core::LineSink {
public:
    void line(std::u16string_view) override {}
};

// The first step of a run of `rule`; throws what the rule throws.
void tryFirstStep(core::Rule rule, const QString &start, std::int32_t quantity)
{
    DiscardLines discard;
    core::NumberRun(rule, toU16(start), quantity).produce(discard, 1);
}

// Whether a run of `quantity` fits in memory; says why not when it does not.
bool listCanHold(core::Rule rule, std::int32_t quantity, const QString &start)
{
    // The list on screen stays after the run, kept for Ctrl+Z: the memory
    // available now, measured while it is held, is what the new list may
    // use. (The list kept before it is freed as the run starts, on another
    // thread; that memory is not counted on.)
    const std::uint64_t needed = memorybudget::estimatedBytes(rule, quantity, std::size_t(start.size()));
    const std::uint64_t available = memorybudget::availableBytes();
    if (memorybudget::fits(needed, available))
        return true;
    ShowMessage(QStringLiteral("数量太大：生成这么多单号约需 %1 MB 内存，超过了生成可用的 %2 MB"
                               "（本机目前可用内存约 %3 MB 的一半）。请减小数量后再生成，列表未作改动。")
                    .arg(megabytes(needed), megabytes(memorybudget::limit(available)), megabytes(available)));
    return false;
}

// The geometry the window's layout gives a control, kept while it is fitted.
const char kDesignedGeometry[] = "designedGeometry";

} // namespace

QString mainWindowCaption()
{
    return QStringLiteral("快递单号生成器——欢迎加入用户交流QQ群：") + QStringLiteral(WAYBILL_GROUP_NUMBER);
}

TForm1::TForm1(QWidget *parent)
    : QWidget(parent), SaveDialog1(new SaveDialog(this)), ui(std::make_unique<Ui::TForm1>())
{
    ui->setupUi(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    setWindowTitle(mainWindowCaption());
    ui->Label4->setText(ui->Label4->text() + QStringLiteral(WAYBILL_GROUP_NUMBER));
    ui->Edit1->setValidator(new FirstLineOnly(ui->Edit1));
    ui->Edit2->setValidator(new FirstLineOnly(ui->Edit2));

    // Labels size themselves to their text; the usage note wraps in its width.
    const auto labels = ui->TabSheet1->findChildren<QLabel *>(QRegularExpression(QStringLiteral("^Label\\d+$")));
    for (QLabel *label : labels) {
        if (label->wordWrap())
            label->setFixedHeight(label->heightForWidth(label->width()));
        else
            label->adjustSize();
        // A selectable label lays its text out as a document one line high and
        // clips to its own height: a line of digits alone can come out shorter
        // than the glyphs drawn (Windows above 96 dpi), which lost their tops.
        // It is given the height of the window's other lines of text.
        if (label->textInteractionFlags() & Qt::TextSelectableByMouse)
            label->setFixedHeight(std::max(label->height(), lineHeight(label->font())));
    }

    list_ = new NumberList(ui->Memo1);
    // A generate, or a paste of many lines over the list, going on after its first slice.
    connect(list_, &NumberList::started, this, [this] {
        generateRun_ = list_->generating();
        setRunning(true);
    });
    connect(list_, &NumberList::progress, this, &TForm1::showProgress);
    connect(list_, &NumberList::finished, this, &TForm1::runEnded);
    connect(list_, &NumberList::failed, this, &TForm1::runBroke);
    // The note on how the last run ended describes the list as the run left
    // it: any change to the list (the next generate, a hand edit, Ctrl+Z)
    // takes it away.
    connect(ui->Memo1, &QPlainTextEdit::textChanged, ui->RunStatus, &QWidget::hide);
    progressDelay_ = new QTimer(this);
    progressDelay_->setSingleShot(true);
    progressDelay_->setInterval(kProgressDelayMs);
    connect(progressDelay_, &QTimer::timeout, this, [this] {
        ui->RunProgress->setVisible(isRunning());
        ui->CancelRun->setVisible(isRunning());
    });
    // Esc stops a run wherever the focus is in the window; otherwise it does nothing.
    // Esc stops an export the same way.
    escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), this, this, &TForm1::stopCommand, Qt::WindowShortcut);
    escape_->setEnabled(false);
    connect(ui->CancelRun, &QPushButton::clicked, this, &TForm1::stopCommand);
    export_ = new exporting::ExportCommand(this, SaveDialog1, {ui->RunProgress, ui->CancelRun, ui->RunStatus});
    connect(export_, &exporting::ExportCommand::busyChanged, this, &TForm1::setExporting);
    connect(export_, &exporting::ExportCommand::finished, this, &TForm1::exportFinished);

    connect(ui->Button1, &QPushButton::clicked, this, [this] { guarded([this] { Button1Click(ui->Button1); }); });
    connect(ui->Button2, &QPushButton::clicked, this, [this] { guarded([this] { Button2Click(ui->Button2); }); });
    connect(ui->Button3, &QPushButton::clicked, this, [this] { guarded([this] { Button3Click(ui->Button3); }); });
    connect(ui->PageControl1, &QTabWidget::currentChanged, this,
            [this] { guarded([this] { PageControl1Change(ui->PageControl1); }); });
}

TForm1::~TForm1() = default;

void TForm1::fitFramesToScreen()
{
    // The note under the list is placed the same way, so that the list,
    // whose bottom may move down by up to 3 pixels, never reaches into it.
    const std::initializer_list<QWidget *> framed{ui->Edit1,   ui->Edit2,     ui->Button1, ui->Button2,
                                                  ui->Button3, ui->CancelRun, ui->Memo1,   ui->RunStatus};
    for (QWidget *control : framed) {
        if (!control->property(kDesignedGeometry).isValid())
            control->setProperty(kDesignedGeometry, control->geometry());
        control->setGeometry(
            wholePixelGeometry(*ui->TabSheet1, control->property(kDesignedGeometry).toRect(), devicePixelRatioF()));
    }
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    fitFramesToScreen();
    if (!shownOnce_) {
        shownOnce_ = true;
        if (QWindow *native = windowHandle())
            connect(native, &QWindow::screenChanged, this, &TForm1::fitFramesToScreen);
        placeAtFirstShow();
        ui->PageControl1->tabBar()->setFocus(Qt::OtherFocusReason);
        // The control with the focus shows it from the start, not only once
        // the keyboard has moved it.
        setAttribute(Qt::WA_KeyboardFocusChange);
    }
}

void TForm1::closeEvent(QCloseEvent *event)
{
    cancelRun();
    if (!export_->mayClose()) {
        event->ignore(); // closes once the export ends
        return;
    }
    QWidget::closeEvent(event);
}

void TForm1::placeAtFirstShow()
{
    QWindow *native = windowHandle();
    if (!native)
        return;
    centreOnDesktop(*native);
    // Under X11 the window manager frames the window only after its first
    // show, so it was centred without its title bar: centre it once more
    // when the frame arrives.
    new FrameWatcher(*native, [native] { centreOnDesktop(*native); });
}

void TForm1::Button1Click(QObject *)
{
    generate(core::Rule::SfExpress);
}

void TForm1::Button2Click(QObject *)
{
    generate(core::Rule::OtherCouriers);
}

void TForm1::Button3Click(QObject *)
{
    if (isRunning())
        return; // the list is not whole until the run ends
    export_->run(*ui->Memo1->document());
}

bool TForm1::isExporting() const
{
    return export_->busy();
}

exporting::ExportJob *TForm1::exportJob() const
{
    return export_->job();
}

void TForm1::cancelExport()
{
    export_->cancel();
}

void TForm1::setExporting(bool exporting)
{
    // The export writes the list as it was when 导出 was pressed; the list
    // itself stays editable meanwhile.
    ui->Button1->setEnabled(!exporting);
    ui->Button2->setEnabled(!exporting);
    ui->Button3->setEnabled(!exporting);
    escape_->setEnabled(exporting);
}

void TForm1::stopCommand()
{
    if (isExporting())
        cancelExport();
    else
        cancelRun();
}

void TForm1::PageControl1Change(QObject *)
{
    // Whichever tab became active: leaving the tracking tab reloads the page
    // out of sight, so every visit starts from a fresh page.
    WebBrowser1.navigate(ui->TabSheet2, tracking::url());
}

void TForm1::generate(core::Rule rule)
{
    if (isRunning())
        return; // nothing interleaves with a run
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
    const std::optional<std::int64_t> quantity = core::parseInteger(toU16(quantityText), 32);
    bool emptied = false;
    const auto emptyList = [&] {
        if (!emptied)
            list_->clearKeepingPrevious();
        emptied = true;
    };
    try {
        if (quantity) {
            // A rule fails only on its first step, before it has made
            // anything: taking that step here reports a bad start number as
            // the rule does, even with a quantity too large for the list.
            tryFirstStep(rule, start, std::int32_t(*quantity));
            if (!listCanHold(rule, std::int32_t(*quantity), start))
                return; // before anything is emptied
        }
        emptyList();
        const std::int32_t num = core::StrToInt(toU16(quantityText));
        appendRun(rule, start, num);
    } catch (const core::Exception &e) {
        emptyList();
        ShowMessage(toQString(e.message()));
        if (quantity)
            Q_EMIT runFailed(); // the rule refused the start number
    } catch (...) {
        if (quantity)
            Q_EMIT runFailed();
        throw;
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
    ui->RunStatus->hide();
    list_->fill(core::NumberRun(rule, toU16(str), num));
}

bool TForm1::isRunning() const
{
    return list_->running();
}

void TForm1::cancelRun()
{
    list_->cancel();
}

void TForm1::setRunning(bool running)
{
    // While a run fills the list, no command can start and the list takes no edits.
    ui->Button1->setEnabled(!running);
    ui->Button2->setEnabled(!running);
    ui->Button3->setEnabled(!running);
    escape_->setEnabled(running);
    if (running) {
        ui->RunProgress->setRange(0, 1000);
        ui->RunProgress->setValue(0);
        progressDelay_->start();
    } else {
        progressDelay_->stop();
        ui->RunProgress->hide();
        ui->CancelRun->hide();
    }
}

void TForm1::showProgress(quint64 made, quint64 total)
{
    if (total == 0)
        return;
    ui->RunProgress->setValue(int(made * 1000 / total));
    const QLocale locale;
    ui->RunProgress->setFormat(QStringLiteral("%1 / %2").arg(locale.toString(made), locale.toString(total)));
}

void TForm1::runEnded(bool cancelled, quint64 made)
{
    const bool wasShown = ui->RunProgress->isVisible();
    setRunning(false);
    // The note counts numbers generated; a paste has none to report.
    if (generateRun_ && (cancelled || wasShown)) {
        ui->RunStatus->setText(cancelled
            ? QStringLiteral("已停止：保留已生成的 %1 个单号。").arg(QLocale().toString(made))
            : QStringLiteral("已完成：共生成 %1 个单号。").arg(QLocale().toString(made)));
        ui->RunStatus->show();
    }
    Q_EMIT runFinished(cancelled);
}

void TForm1::runBroke(std::exception_ptr failure, quint64)
{
    // The run has stopped: one report, in the error box.
    setRunning(false);
    Q_EMIT runFailed();
    guarded([&] { std::rethrow_exception(failure); });
}
