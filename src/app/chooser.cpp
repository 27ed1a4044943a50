#include "app/chooser.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "app/errordialog.h"
#include "core/settings.h"

namespace yantu::app {

yantu::Result<void> openChosenArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail("open " + QDir::toNativeSeparators(path).toStdString() + ": " + file.errorString().toStdString());
    return {};
}

std::function<void()> selectButtonCallback(QApplication*, QLabel* labelPath, ArchiveOpener open)
{
    QPointer<QLabel> label = labelPath;
    return [label, open] {
        auto* dw = new QWidget; // a window of its own: it keeps the program alive while open
        dw->setAttribute(Qt::WA_DeleteOnClose);
        dw->setWindowTitle(QString::fromUtf8(kChooserTitle));
        dw->resize(800, 400);
        auto* layout = new QVBoxLayout(dw);
        layout->setContentsMargins(0, 0, 0, 0);

        // Qt's own dialog, not the platform's: only that one can live inside dw.
        auto* dialog = new QFileDialog(dw);
        dialog->setWindowFlags(Qt::Widget);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->resize(800, 400);
        layout->addWidget(dialog);

        QObject::connect(dialog, &QFileDialog::fileSelected, dw, [dw, label, open](const QString& file) {
            dw->close();
            if (!label) return;
            if (auto opened = open(file); !opened) {
                errorModalCallback(label->window(), {})(opened.error());
                return;
            }
            const QString native = QDir::toNativeSeparators(file);
            importSettings().path.set(native.toStdString());
            label->setText(native);
        });
        QObject::connect(dialog, &QDialog::rejected, dw, [dw] { dw->close(); });

        dw->show();
        dialog->show();
    };
}

} // namespace yantu::app
