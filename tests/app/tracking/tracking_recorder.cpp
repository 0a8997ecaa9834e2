// A module the tracking tests load into a process that runs the program's own
// code: it records every request the browser's profile makes and blocks it,
// so nothing reaches the network; only local files may load. Loaded after the
// program has loaded its engine module, so the test process starts exactly
// as the program does.
#include <QByteArrayList>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace {

class Recorder : public QWebEngineUrlRequestInterceptor {
public:
    // Called on the user-interface thread.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        urls << info.requestUrl().toEncoded();
        info.block(!info.requestUrl().isLocalFile());
    }

    QByteArrayList urls;
};

Recorder recorder;

} // namespace

extern "C" {

// Records the requests of `view`'s profile from now on.
Q_DECL_EXPORT void waybillRecorderInstall(QWidget *view)
{
    static_cast<QWebEngineView *>(view)->page()->profile()->setUrlRequestInterceptor(&recorder);
}

// The requests recorded so far, exactly as they went out.
Q_DECL_EXPORT void waybillRecorderUrls(QByteArrayList *urls)
{
    *urls = recorder.urls;
}

}
