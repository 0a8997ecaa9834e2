#include "savedialog.h"

#include "boxes.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>

namespace {

// Qt's own dialog (where the system has none) sizes its size, type and date
// columns for short English samples; they follow what they show instead, and
// the dialog opens wide enough for them beside a name column of 24 characters.
void fitColumns(QFileDialog &dialog)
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
    const int width = columns + 12 * metrics.height();
    const QSize hint = dialog.sizeHint();
    dialog.resize(qMax(hint.width(), width), qMax(hint.height(), 30 * metrics.height()));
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
        // The whole path: its folder as well as its name. (Windows' dialog
        // takes only the name from a selected path.)
        dialog.setDirectory(QFileInfo(FileName).absolutePath());
        dialog.selectFile(FileName);
    }
    fitColumns(dialog);

    if (modal::exec(dialog) != QDialog::Accepted)
        return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return false;
    FileName = QDir::toNativeSeparators(QFileInfo(chosen.first()).absoluteFilePath());
    return true;
}
