/*
 * Collects the messages a server refused and the problems found in an archive in one dialog per
 * window, and writes the refused ones to a new archive on request. The first entry opens the
 * dialog; later ones find it through a state object hanging from its overlay and are appended.
 * That object owns the message list and dies with the overlay, so a dialog opened after closing
 * starts empty. The two single-entry functions pass through onGuiThread, whereas reopening touches
 * the widgets directly and must be called on the GUI thread.
 */
#include "app/refuseddialog.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/advice.h"
#include "app/errordialog.h"
#include "app/guithread.h"
#include "app/overlay.h"
#include "app/refusedwording.h"
#include "app/savedialog.h"
#include "core/diagnosis.h"
#include "core/import/refused_archive.h"

namespace yantu::app {

namespace {

QString refusedTitle(int n)
{
    return n == 1 ? QStringLiteral("1 message refusé par le serveur")
                  : QStringLiteral("%1 messages refusés par le serveur").arg(n);
}

QString archiveTitle(int n)
{
    return n == 1 ? QStringLiteral("1 problème dans l'archive") : QStringLiteral("%1 problèmes dans l'archive").arg(n);
}


// The messages of one dialog, the server's refusals apart from the archive's
// own problems, and what "Enregistrer…" writes.
class RefusedList final : public QObject {
public:
    // A heading and its list, both hidden until the first entry arrives. The widgets belong to the
    // dialog's panel, not to this struct.
    struct Section {
        QLabel* title;
        QListWidget* list;
    };
    RefusedList(QObject* parent, Section refused, Section archive, QPushButton* save)
        : QObject(parent), m_refused(refused), m_archive(archive), m_save(save)
    {
        setObjectName("refusedState");
        // Nothing to write until the server has refused a message.
        m_save->setEnabled(false);
    }

    // Sorts a message by side. One on the archive's side is kept as text only, so it is neither
    // counted among the refusals nor written by save.
    void add(std::shared_ptr<const RefusedMessage> message)
    {
        if (isArchiveSide(*message)) {
            addArchiveProblem(refusedEntryText(*message));
            return;
        }
        // The entry's text is made before the pointer is moved away on the next line; swapping the
        // two would read a null pointer.
        m_refused.list->addItem(refusedEntryText(*message));
        m_messages.push_back(std::move(message));
        m_save->setEnabled(true);
        // Counted after the push, so the first message gives the singular title and the second
        // gives "2 messages".
        show(m_refused, refusedTitle(static_cast<int>(m_messages.size())));
    }

    void addArchiveProblem(const QString& text)
    {
        m_archive.list->addItem(text);
        // Archive problems have no vector of their own; the number of list rows is their count.
        show(m_archive, archiveTitle(m_archive.list->count()));
    }

    // The save dialog has asked before an existing file is replaced.
    Result<void> save(const QString& path) const
    {
        return writeRefusedArchive(path.toUtf8().toStdString(), m_messages, true);
    }

private:
    static void show(const Section& s, const QString& title)
    {
        s.title->setText(title);
        s.title->setVisible(true);
        s.list->setVisible(true);
        // The newest is the one in view.
        s.list->scrollToBottom();
    }

    Section m_refused;
    Section m_archive;
    QPushButton* m_save;
    // Shared ownership keeps each message alive for saving, even after the run has let go of it.
    std::vector<std::shared_ptr<const RefusedMessage>> m_messages;
};

// Finds the state of a dialog still open on w, or null. The panel's parent is the overlay, and the
// state is the overlay's direct child. A closed dialog leaves the host's list at once, before its
// deferred deletion, so it is not found here.
RefusedList* openRefusedList(QWidget* w)
{
    for (QWidget* panel : openErrorDialogs(w))
        // Only this class names an object so; no meta-object of its own to cast with.
        if (auto* list = panel->parentWidget()->findChild<QObject*>("refusedState", Qt::FindDirectChildrenOnly))
            return static_cast<RefusedList*>(list);
    return nullptr;
}


// Asks for a file and writes the messages once one is chosen. The file dialog is opened without
// blocking, so the result arrives later, when the refused dialog may be gone; the guarded pointer
// covers that.
void saveRefused(QWidget* w, QWidget* panel, QPointer<RefusedList> state)
{
    auto* dialog = saveFileDialog(panel, QStringLiteral("Enregistrer les messages refusés"), "refusedSaveDialog",
                                  QStringLiteral("Archives .tar.gz (*.tar.gz)"), QStringLiteral("tar.gz"),
                                  QStringLiteral("messages-refuses.tar.gz"));
    // With panel as the context object, the connection is dropped when the panel is destroyed, so
    // the raw panel pointer is not used after that.
    QObject::connect(dialog, &QFileDialog::fileSelected, panel, [w, panel, state](const QString& file) {
        if (!state) return;
        auto saved = state->save(file);
        auto* note = panel->findChild<QLabel*>("refusedSaved");
        if (!saved) {
            // A failed save opens an error dialog and returns before the note is touched, which
            // keeps naming the last file written successfully, if there was one.
            errorModalCallback(w, {})(Error("Les messages refusés n'ont pas pu être enregistrés : " +
                                            saved.error().message()));
            return;
        }
        if (note) note->setText(QStringLiteral("Enregistrés dans %1").arg(QDir::toNativeSeparators(file)));
    });
    dialog->open();
}

// Builds one section at the end of the box. The widgets are created without a parent; adding them
// to the box, already installed on the panel, gives them to the panel.
RefusedList::Section section(QVBoxLayout* box, const char* titleName, const char* listName)
{
    auto* title = new QLabel;
    title->setObjectName(QString::fromLatin1(titleName));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* list = new QListWidget;
    list->setObjectName(QString::fromLatin1(listName));
    list->setWordWrap(true);
    // Together with word wrap, this shows long server answers over several lines instead of
    // cutting them; the Adjust mode lays them out again when the width changes.
    list->setTextElideMode(Qt::ElideNone);
    list->setResizeMode(QListView::Adjust);
    list->setMinimumSize(360, 120);
    // One message's lines apart from the next one's.
    list->setSpacing(3);
    list->setAlternatingRowColors(true);
    // The list takes no keyboard focus, so a click in it leaves Enter with the button that had the
    // focus.
    list->setFocusPolicy(Qt::NoFocus);
    box->addWidget(title);
    // The stretch gives spare height to the lists rather than to the labels.
    box->addWidget(list, 1);
    // An explicit hide survives the showing of the parent, so an empty section stays out of sight
    // when the dialog opens.
    title->setVisible(false);
    list->setVisible(false);
    return {title, list};
}

RefusedList* newRefusedDialog(QWidget* w)
{
    QWidget* overlay = newOverlay(w);
    QWidget* panel = overlayPanel(overlay);
    QVBoxLayout* box = overlayBox(overlay);
    auto* hint = new QLabel(QStringLiteral("Ces messages n'ont pas été importés ; les autres l'ont été. « Enregistrer… » "
                                           "écrit ceux que le serveur a refusés dans une archive .tar.gz, chacun dans "
                                           "son dossier : importée plus tard comme une archive restaurée, elle les "
                                           "remet à leur place."));
    hint->setObjectName("refusedHint");
    hint->setWordWrap(true);
    box->addWidget(hint);
    const auto refused = section(box, "refusedTitle", "refusedList");
    const auto archive = section(box, "archiveTitle", "archiveList");
    auto* saved = new QLabel;
    saved->setObjectName("refusedSaved");
    saved->setWordWrap(true);
    box->addWidget(saved);
    auto* row = new QHBoxLayout;
    auto* save = new QPushButton(QStringLiteral("Enregistrer…"));
    save->setObjectName("refusedSave");
    auto* close = new QPushButton(QStringLiteral("Fermer"));
    row->addWidget(save);
    row->addWidget(close);
    box->addLayout(row);
    // The overlay must be the direct parent: openRefusedList searches direct children only, and
    // the state has to go when the dialog does.
    auto* state = new RefusedList(overlay, refused, archive, save);
    QObject::connect(save, &QPushButton::clicked, panel,
                     [w, panel, guarded = QPointer<RefusedList>(state)] { saveRefused(w, panel, guarded); });
    pushDialog(w, overlay, close);
    return state;
}

// Reuses the open dialog or makes one, so a series of refusals fills one list instead of stacking
// dialogs.
void showRefused(QWidget* w, std::shared_ptr<const RefusedMessage> message)
{
    RefusedList* list = openRefusedList(w);
    if (!list) list = newRefusedDialog(w);
    list->add(std::move(message));
}

void showArchiveProblem(QWidget* w, const QString& text)
{
    RefusedList* list = openRefusedList(w);
    if (!list) list = newRefusedDialog(w);
    // The diagnosis of the English text supplies the French first line of the entry; the original
    // text follows, indented, on the second.
    const Diagnosis d = diagnose(text.toStdString());
    list->addArchiveProblem(QStringLiteral("%1\n    %2").arg(frenchAdvice(d).what, text));
}

} // namespace

void refusedMessageDialog(QWidget* w, std::shared_ptr<const RefusedMessage> message)
{
    // The lambda holds its own share of the message, so the caller may release its own before the
    // lambda runs.
    onGuiThread(w, [w, message] { showRefused(w, message); });
}

void archiveProblemDialog(QWidget* w, const std::string& text)
{
    // Converted to a QString before the hand-over, because the lambda must not depend on the
    // caller's string still existing when it runs.
    const QString t = QString::fromStdString(text);
    onGuiThread(w, [w, t] { showArchiveProblem(w, t); });
}

// Replays the kept entries, refusals first. The first one opens the dialog if none is open and the
// rest join it; with both lists empty, nothing is shown.
void reopenRefusedDialog(QWidget* w, const std::vector<std::shared_ptr<const RefusedMessage>>& messages,
                         const std::vector<std::string>& archiveProblems)
{
    for (const auto& m : messages) showRefused(w, m);
    for (const std::string& text : archiveProblems) showArchiveProblem(w, QString::fromStdString(text));
}

} // namespace yantu::app
