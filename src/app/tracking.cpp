/*
 * Holds the tracking page's address and notes, and shows the page in a tab. Browser::navigate
 * makes its widget on the first call, either an engine view or a FallbackPanel with a note and the
 * address, and later calls send their URL to that same widget. A separate check reads the
 * environment and the arguments to tell whether the user turned the engine's sandbox off.
 */
#include "tracking.h"

#include "buildconfig.h"
#include "tracking_engine.h"
#include "tracking_fallback.h"

#include <QLayout>
#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

namespace tracking {

// Warnings (a module that fails to load) by default; the rest on request,
// e.g. QT_LOGGING_RULES="waybillgen.tracking.info=true".
Q_LOGGING_CATEGORY(lcTracking, "waybillgen.tracking", QtWarningMsg)

namespace {

// A macro, so that it joins the neighbouring literals at compile time; %3D is an encoded equals
// sign inside the parameter's value.
#define WAYBILL_TRACKING_PARAM "innertype%3D" WAYBILL_TRACKING_NAME

// Stored already percent-encoded: it is handed over as it stands.
constexpr char kAddress[] = "https://" WAYBILL_TRACKING_HOST "/"
                            "?bd_user=0"
                            "&bd_sig=" WAYBILL_TRACKING_SIG
                            "&canvas_pos=search"
                            "&keyword=%E5%BF%AB%E9%80%92%E6%9F%A5%E8%AF%A2"
                            "&bd_param=" WAYBILL_TRACKING_PARAM
                            "&s_param=" WAYBILL_TRACKING_PARAM;

#undef WAYBILL_TRACKING_PARAM

} // namespace

QByteArray address()
{
    // No copy is made, which is sound because kAddress lives as long as the program; the 1 taken
    // off is the terminating null.
    return QByteArray::fromRawData(kAddress, sizeof kAddress - 1);
}

QUrl url()
{
    // Strict mode rejects a malformed address instead of repairing it, and the failure is thrown
    // to the caller.
    const QUrl parsed = QUrl::fromEncoded(address(), QUrl::StrictMode);
    if (!parsed.isValid())
        throw std::runtime_error("Invalid tracking address: " + parsed.errorString().toStdString());
    return parsed;
}

QString engineMissingNote()
{
    return QStringLiteral("内嵌浏览器不可用，无法在这里显示查询页面。请在浏览器中打开：");
}

QString sandboxNote()
{
    return QStringLiteral("以 root 身份运行时，内嵌浏览器的安全沙箱无法启动，因此这里不显示查询页面。"
                          "请以普通用户身份运行本程序，或在浏览器中打开：");
}

void Browser::navigate(QWidget *tab, const QUrl &url)
{
    if (!widget_) {
        QString refusal = engine::refusal();
        if (refusal.isEmpty()) {
            QString error;
            widget_ = engine::createView(tab, &error);
            // Must always match the kind of widget_, since the cast to FallbackPanel below relies
            // on it.
            engineView_ = widget_ != nullptr;
            if (!engineView_) {
                // The technical reason goes to the log only; the panel shows the general note.
                qCWarning(lcTracking, "%s", qUtf8Printable(error));
                refusal = engineMissingNote();
            }
        } else {
            qCInfo(lcTracking, "The tracking page opens in the user's browser: %s", qUtf8Printable(refusal));
        }
        if (!widget_) {
            widget_ = new FallbackPanel(refusal, tab);
            tab->layout()->addWidget(widget_);
        }
        widget_->show(); // the tab is already on screen
    }
    if (engineView_)
        engine::navigate(widget_, url);
    else
        static_cast<FallbackPanel *>(widget_.data())->setAddress(url);
}

bool sandboxSwitchedOff(const QProcessEnvironment &environment, const QStringList &arguments)
{
    if (environment.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")))
        return true;
    QStringList flags;
    const QString flagsVariable = QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
    // A variable that is set, even to nothing, hides the arguments: with it at --log-level=3, a
    // --no-sandbox after --webEngineArgs is not looked at.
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
        // For --no-sandbox=1 the equals sign is at 10, leaving no-sandbox; without one indexOf
        // gives -1, and left(-1) keeps the whole name.
        if (name.left(name.indexOf(u'=')) == u"no-sandbox")
            return true;
    }
    return false;
}

} // namespace tracking
