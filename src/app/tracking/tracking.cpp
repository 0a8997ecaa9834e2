#include "tracking.h"

#include "buildconfig.h"
#include "engineloader.h"
#include "fallback.h"

#include <QLayout>
#include <QLoggingCategory>

#include <stdexcept>

namespace tracking {

// Warnings (a module that fails to load) by default; the rest on request,
// e.g. QT_LOGGING_RULES="waybillgen.tracking.info=true".
Q_LOGGING_CATEGORY(lcTracking, "waybillgen.tracking", QtWarningMsg)

namespace {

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
    return QByteArray::fromRawData(kAddress, sizeof kAddress - 1);
}

QUrl url()
{
    const QUrl parsed = QUrl::fromEncoded(address(), QUrl::StrictMode);
    if (!parsed.isValid())
        throw std::runtime_error("Invalid tracking address: " + parsed.errorString().toStdString());
    return parsed;
}

Browser::~Browser()
{
    if (engineView_)
        delete widget_.data();
}

void Browser::navigate(QWidget *tab, const QUrl &url)
{
    url_ = url;
    if (!widget_) {
        QString why = refusal();
        if (why.isEmpty()) {
            QString error;
            const auto told = [](void *browser, engine::Outcome outcome) {
                static_cast<Browser *>(browser)->loadEnded(outcome);
            };
            widget_ = engine::createView(tab, &error, told, this);
            engineView_ = widget_ != nullptr;
            if (!engineView_) {
                qCWarning(lcTracking, "%s", qUtf8Printable(error));
                why = engineMissingNote();
            }
        } else {
            qCInfo(lcTracking, "The tracking page opens in the user's browser: %s", qUtf8Printable(why));
        }
        if (!widget_) {
            widget_ = new FallbackPanel(why, tab);
            tab->layout()->addWidget(widget_);
        }
        widget_->show(); // the tab is already on screen
    }
    if (engineView_) {
        // The note, the address and the button stand in for the page from
        // the first moment of the load until it is there or has failed.
        cover(loadingNote())->newAttempt();
        engine::navigate(widget_, url);
    } else {
        auto *panel = static_cast<FallbackPanel *>(widget_.data());
        panel->newAttempt();
        panel->setAddress(url);
    }
}

FallbackPanel *Browser::cover(const QString &note)
{
    if (!cover_)
        cover_ = FallbackPanel::covering(widget_);
    auto *panel = static_cast<FallbackPanel *>(cover_.data());
    panel->setNote(note);
    panel->setAddress(url_);
    panel->raise(); // above what the engine may have added to the view since
    panel->show();
    return panel;
}

void Browser::loadEnded(engine::Outcome outcome)
{
    if (outcome == engine::Outcome::Loaded) {
        if (cover_)
            cover_->hide();
        return;
    }
    const QString note = outcome == engine::Outcome::RenderProcessEnded ? pageEndedNote() : loadFailedNote();
    qCInfo(lcTracking, "The tracking page failed: %s", qUtf8Printable(note));
    cover(note);
}

} // namespace tracking
