#include "app/chooser.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/errordialog.h"
#include "core/archive/parts.h"
#include "core/settings.h"

namespace yantu::app {

namespace {

// The chooser stays above the main window (it could otherwise vanish behind it)
// only while the main window is shown: once that one is closed, the chooser is a
// window of its own again and keeps the program running until it closes too.
class StayAbove final : public QObject {
public:
    StayAbove(QWidget* chooser, QWidget* main) : QObject(chooser), m_chooser(chooser), m_main(main)
    {
        main->installEventFilter(this);
        attach();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_main) {
            if (event->type() == QEvent::Hide) detach();
            if (event->type() == QEvent::Show) attach();
        }
        return false;
    }

private:
    void attach()
    {
        if (!m_main || !m_main->isVisible()) return;
        m_chooser->winId(); // makes the native window, to be given its parent
        if (QWindow* w = m_chooser->windowHandle()) w->setTransientParent(m_main->windowHandle());
    }
    void detach()
    {
        if (QWindow* w = m_chooser->windowHandle()) w->setTransientParent(nullptr);
    }

    QWidget* m_chooser;
    QPointer<QWidget> m_main;
};

// Centred over the main window, kept on the main window's screen.
void placeOver(QWidget* chooser, const QWidget* main)
{
    if (!main || !main->isVisible()) return;
    const QRect over = main->frameGeometry();
    QRect want(QPoint(0, 0), chooser->size());
    want.moveCenter(over.center());
    if (const QScreen* screen = main->screen()) {
        const QRect room = screen->availableGeometry();
        want.moveLeft(std::max(room.left(), std::min(want.left(), room.right() - want.width() + 1)));
        want.moveTop(std::max(room.top(), std::min(want.top(), room.bottom() - want.height() + 1)));
    }
    chooser->move(want.topLeft());
}

// 800 x 400, or less on a screen with less room (200 % on a laptop): the
// chooser, frame included, stays inside the screen's free area.
QSize chooserSize(const QWidget* main)
{
    QSize size(800, 400);
    const QScreen* screen = main && main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    if (!screen) return size;
    constexpr int kFrameRoom = 40; // the title bar and borders the system adds
    const QSize room = screen->availableGeometry().size() - QSize(kFrameRoom / 2, kFrameRoom);
    return size.boundedTo(room);
}

struct ChooserState {
    QPointer<QWidget> open;
    QString folder;
};

} // namespace

yantu::Result<void> openChosenArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail("open " + QDir::toNativeSeparators(path).toStdString() + ": " + file.errorString().toStdString());
    return {};
}

std::function<void()> selectButtonCallback(QApplication*, QLabel* labelPath, ArchiveOpener open, QString startFolder,
                                           std::function<void(const QString& path)> chosen)
{
    QPointer<QLabel> label = labelPath;
    auto state = std::make_shared<ChooserState>();
    state->folder = std::move(startFolder);
    return [label, open, state, chosen] {
        if (state->open) {
            state->open->raise();
            state->open->activateWindow();
            return;
        }
        QWidget* main = label ? label->window() : nullptr;
        auto* dw = new QWidget; // a window of its own: it keeps the program alive while open
        dw->setAttribute(Qt::WA_DeleteOnClose);
        dw->setWindowTitle(QString::fromUtf8(kChooserTitle));
        // Nothing else of the program takes input while it is open: no run can
        // start behind it, and the archive shown is the one chosen.
        dw->setWindowModality(Qt::ApplicationModal);
        const QSize size = chooserSize(main);
        dw->resize(size);
        auto* layout = new QVBoxLayout(dw);
        layout->setContentsMargins(0, 0, 0, 0);

        // Qt's own dialog, not the platform's: only that one can live inside dw.
        auto* dialog = new QFileDialog(dw);
        dialog->setWindowFlags(Qt::Widget);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setNameFilters({QString::fromUtf8(kArchiveFilter), QString::fromUtf8(kAllFilesFilter)});
        if (!state->folder.isEmpty() && QDir(state->folder).exists()) dialog->setDirectory(state->folder);
        dialog->resize(size);
        layout->addWidget(dialog);

        // Several files at once are the parts of one export; a folder is taken as it is shown.
        auto take = [dw, label, open, state, chosen](const QStringList& files) {
            dw->close();
            if (!label || files.isEmpty()) return;
            QStringList natives;
            std::vector<std::string> paths;
            for (const QString& file : files) {
                if (!QFileInfo(file).isDir()) {
                    if (auto opened = open(file); !opened) {
                        errorModalCallback(label->window(), {})(opened.error());
                        return;
                    }
                }
                natives << QDir::toNativeSeparators(file);
                paths.push_back(natives.back().toStdString());
            }
            state->folder = QFileInfo(files.front()).absolutePath();
            const QString native = QString::fromStdString(joinChosenPaths(paths));
            importSettings().path.set(native.toStdString());
            label->setText(natives.join(QStringLiteral(" + ")));
            label->setToolTip(natives.join(QLatin1Char('\n')));
            if (chosen) chosen(native);
        };
        QObject::connect(dialog, &QFileDialog::filesSelected, dw, take);
        auto* folderButton = new QPushButton(QString::fromUtf8(kChooseFolderText), dw);
        folderButton->setObjectName(QStringLiteral("buttonChooseFolder"));
        layout->addWidget(folderButton, 0, Qt::AlignRight);
        QObject::connect(folderButton, &QPushButton::clicked, dw,
                         [dialog, take] { take({dialog->directory().absolutePath()}); });
        QObject::connect(dialog, &QDialog::rejected, dw, [dw] { dw->close(); });

        state->open = dw;
        if (main) {
            placeOver(dw, main);
            new StayAbove(dw, main);
        }
        dw->show();
        dialog->show();
        dw->raise();
        dw->activateWindow();
    };
}

} // namespace yantu::app
