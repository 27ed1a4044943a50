/*
 * Builds and configures a QFileDialog without showing it; the caller connects to its signals and
 * then opens it.
 */
#include "app/savedialog.h"

#include <QFileDialog>

namespace yantu::app {

QFileDialog* saveFileDialog(QWidget* parent, const QString& title, const char* objectName, const QString& filter,
                            const QString& suffix, const QString& name)
{
    auto* dialog = new QFileDialog(parent, title);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // A link chosen stays the link, which the writer refuses, never its target.
    dialog->setOption(QFileDialog::DontResolveSymlinks);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // Lets a file that does not exist yet be named.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({filter, QStringLiteral("Tous les fichiers (*)")});
    // A name typed without an extension gets this one: with "txt", "rapport" becomes
    // "rapport.txt".
    dialog->setDefaultSuffix(suffix);
    dialog->selectFile(name);
    return dialog;
}

} // namespace yantu::app
