#include "savedialog.h"

#include "boxes.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QDateTime>
#include <QEvent>
#include <QHeaderView>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QTreeView>

namespace {

// Qt's own dialog (where the system has none, or standing in for a system
// dialog that failed to open) sizes its size, type and date columns for short
// English samples. When it first shows, they follow what they show instead,
// and it grows about its centre to hold them beside a name of 24 characters.
class ColumnFitter final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            fit(*static_cast<QFileDialog *>(watched));
        }
        return false;
    }

private:
    static void fit(QFileDialog &dialog)
    {
        auto *files = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
        if (!files)
            return; // the system's dialog
        QHeaderView *header = files->header();
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        const QFontMetrics metrics(files->font());
        const QString size = QLocale().formattedDataSize(qint64(1023) << 30);
        const QString date = QLocale().toString(QDateTime(QDate(2026, 12, 31), QTime(23, 59)), QLocale::ShortFormat);
        const int columns = metrics.horizontalAdvance(QString(24, u'0')) + metrics.horizontalAdvance(size)
            + metrics.horizontalAdvance(QStringLiteral("纯文本文档")) + metrics.horizontalAdvance(date)
            + 2 * metrics.averageCharWidth() * header->count();
        // Beside the list: the sidebar of places, the frames and the scroll bar.
        const QSize wanted(columns + 12 * metrics.height(), 30 * metrics.height());
        const QRect before = dialog.geometry();
        const QSize grown = before.size().expandedTo(wanted);
        if (grown == before.size())
            return;
        QRect after(QPoint(), grown);
        after.moveCenter(before.center());
        dialog.setGeometry(after);
    }
};

// The folder of the last confirmed export, kept for the next run in the
// user's settings file (an INI file, on Windows too: nothing goes into the
// registry).
QSettings settings()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("waybillgen"), QStringLiteral("waybillgen"));
}

const QString kFolderKey = QStringLiteral("export/folder");

// Where a run's first export starts: the folder kept from the last run while
// it is there, else the user's documents (never the program's own folder,
// where a click on a file beside it would replace that file).
QString firstFolder()
{
    const QString kept = settings().value(kFolderKey).toString();
    if (!kept.isEmpty() && QFileInfo(kept).isDir())
        return kept;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

} // namespace

SaveDialog::SaveDialog(QObject *parent)
    : QObject(parent)
{
}

QStringList qtNameFilters(const QString &filter)
{
    QStringList filters;
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString &name = parts[i];
        const QString masks = parts[i + 1].split(u';', Qt::SkipEmptyParts).join(u' ');
        if (name.endsWith(u'(' + masks + u')'))
            filters << name;
        else
            filters << name + QStringLiteral(" (") + masks + u')';
    }
    return filters;
}

bool SaveDialog::Execute()
{
    QFileDialog dialog(qobject_cast<QWidget *>(parent()));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Choosing an existing file replaces it without a question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setNameFilters(qtNameFilters(Filter));
    dialog.setDefaultSuffix(DefaultExt);
    if (!FileName.isEmpty()) {
        // The whole path: its folder as well as its name. Qt hands the
        // system's dialog only the name of a selected path, and its own
        // dialog, standing in for one, would start in the working folder.
        dialog.setDirectory(QFileInfo(FileName).absolutePath());
        dialog.selectFile(FileName);
    } else {
        dialog.setDirectory(firstFolder());
    }
    dialog.installEventFilter(new ColumnFitter(&dialog));

    if (modal::exec(dialog) != QDialog::Accepted)
        return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return false;
    FileName = QDir::toNativeSeparators(QFileInfo(chosen.first()).absoluteFilePath());
    settings().setValue(kFolderKey, QFileInfo(chosen.first()).absolutePath());
    return true;
}
