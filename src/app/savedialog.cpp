#include "savedialog.h"

#include "boxes.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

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
    if (!FileName.isEmpty())
        dialog.selectFile(FileName);

    if (modal::exec(dialog) != QDialog::Accepted)
        return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return false;
    FileName = QDir::toNativeSeparators(QFileInfo(chosen.first()).absoluteFilePath());
    return true;
}
