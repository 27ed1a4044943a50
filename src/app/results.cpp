/*
 * Builds and fills the page shown after a run, and saves the run's report. buildResultsPage and
 * addResultsButtons create the widgets and store them in MainWindow, where fillResults finds them,
 * so the page must be built before it is filled. fillResults takes its figures from m.import and
 * hands the folder counts to fillResultsTree, which needs just a tree and a summary. The button
 * handlers read m.import when clicked, so they act on the run that is current then.
 */
#include "app/results.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "app/errordialog.h"
#include "app/importcontrol.h"
#include "app/refuseddialog.h"
#include "app/savedialog.h"
#include "app/summary.h"
#include "app/widgets.h"
#include "app/window.h"
#include "core/archive/pack.h"
#include "core/settings.h"

namespace yantu::app {

namespace {

// The size the results read well at, at 100 %: the tree's columns side by side.
constexpr QSize kResultsSize(900, 640);

// "Enregistrer le rapport": the ended run's report as a text file (UTF-8), made
// whole or not at all; the save dialog asks before replacing a file.
void saveRunReport(MainWindow& mw)
{
    // Holding a share keeps the figures alive to the end of this function; without figures there
    // is nothing to save.
    const std::shared_ptr<RunFigures> figures = mw.import->figures;
    if (!figures) return;
    const RunFigures::Setting setting = mw.import->started;
    // Made before the dialog opens, so the file holds the report as it was at the click, even if
    // the run's data changes while a name is being chosen.
    const QByteArray text = figures->reportText(setting, mw.import->refused).toUtf8();
    auto* dialog = saveFileDialog(mw.window, QStringLiteral("Enregistrer le rapport"), "reportSaveDialog",
                                  QStringLiteral("Texte (*.txt)"), QStringLiteral("txt"),
                                  QStringLiteral("rapport-importation.txt"));
    // The label may be gone by the time a file is chosen; the guard then reads as null. The window
    // is the connection's context, so the handler does not run once it is destroyed.
    QPointer<QLabel> note(mw.labelOutcomeDetails);
    QWidget* window = mw.window;
    QObject::connect(dialog, &QFileDialog::fileSelected, window, [window, note, text](const QString& file) {
        auto saved = writeWholeFile(QDir::toNativeSeparators(file).toStdString(), true, [&text](std::FILE* f) -> Result<void> {
            // A short write, such as on a full disk, goes back to writeWholeFile as a failure with
            // the system's reason.
            if (std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), f) != static_cast<std::size_t>(text.size()))
                return fail(std::strerror(errno));
            return {};
        });
        if (!saved) {
            errorModalCallback(window, {})(Error("Le rapport n'a pas pu être enregistré : " + saved.error().message()));
            return;
        }
        if (note) note->setText(note->text() + QStringLiteral("\nRapport enregistré dans %1").arg(QDir::toNativeSeparators(file)));
    });
    dialog->open();
}

} // namespace

QWidget* buildResultsPage(MainWindow& m)
{
    auto* page = new QWidget;
    page->setObjectName("resultsPage");
    auto* box = new QVBoxLayout(page);
    box->setContentsMargins(0, 0, 0, 0);
    m.labelOutcome = wrappedLabel("labelOutcome");
    QFont bold = scaledFont(m.labelOutcome, 1.15);
    bold.setBold(true);
    m.labelOutcome->setFont(bold);
    m.labelNextStep = wrappedLabel("labelNextStep");
    m.labelOutcomeDetails = wrappedLabel("labelOutcomeDetails");
    m.labelOutcomeDetails->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (QLabel* l : {m.labelOutcome, m.labelNextStep, m.labelOutcomeDetails}) box->addWidget(l);

    m.treeResults = new QTreeWidget;
    m.treeResults->setObjectName("treeResults");
    m.treeResults->setHeaderLabels(mailboxColumns());
    m.treeResults->setSelectionMode(QAbstractItemView::NoSelection);
    m.treeResults->setAlternatingRowColors(true);
    m.treeResults->setUniformRowHeights(true);
    // Whole names: every column as wide as its widest text, the tree scrolling
    // sideways rather than shortening one.
    m.treeResults->setTextElideMode(Qt::ElideNone);
    m.treeResults->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m.treeResults->header()->setStretchLastSection(false);
    m.treeResults->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Room for about four text lines even in a low window; the stretch of 1 below gives the tree
    // the spare height.
    m.treeResults->setMinimumHeight(m.treeResults->fontMetrics().height() * 4);
    box->addWidget(m.treeResults, 1);

    return page;
}

void addResultsButtons(MainWindow& m, QHBoxLayout* row)
{
    m.buttonRefused = button("buttonRefused", "Messages refusés…", themeIcon("dialog-warning", QStyle::SP_MessageBoxWarning));
    m.buttonSaveReport =
        button("buttonSaveReport", "Enregistrer le rapport", themeIcon("document-save", QStyle::SP_DialogSaveButton));
    m.buttonNewImport = button("buttonNewImport", "Nouvelle importation", themeIcon("go-previous", QStyle::SP_ArrowBack));
    for (QPushButton* b : {m.buttonRefused, m.buttonSaveReport, m.buttonNewImport}) {
        b->setVisible(false);
        row->addWidget(b);
    }
    // The handlers keep this pointer, so m has to outlive the buttons.
    MainWindow* mw = &m;
    QObject::connect(m.buttonSaveReport, &QPushButton::clicked, m.buttonSaveReport, [mw] { saveRunReport(*mw); });
    QObject::connect(m.buttonRefused, &QPushButton::clicked, m.buttonRefused, [mw] {
        reopenRefusedDialog(mw->window, mw->import->refused, mw->import->archiveProblems);
    });
    QObject::connect(m.buttonNewImport, &QPushButton::clicked, m.buttonNewImport, [mw] { mw->showResults(false); });
}

void fillResults(MainWindow& m)
{
    const RunFigures* figures = m.import->figures.get();
    const auto words = figures ? figures->words() : std::nullopt;
    m.labelOutcome->setText(words ? words->sentence : QString());
    m.labelNextStep->setText(words ? words->next : QString());
    QString details = words ? words->details : QString();
    if (words && !m.import->lastLog.isEmpty())
        details += QStringLiteral("\nJournal de l'importation : %1").arg(m.import->lastLog);
    m.labelOutcomeDetails->setText(details);
    m.treeResults->clear();
    // Figures can exist without an account; the tree then stays empty.
    if (figures && figures->account()) fillResultsTree(m.treeResults, *figures->account());
}

void fillResultsTree(QTreeWidget* tree, const RunSummary& summary)
{
    tree->clear();
    // Each path's item, made on first sight: a parent may come after its child
    // or not be a folder of the archive at all.
    std::map<QString, QTreeWidgetItem*> items;
    // "Work/2019" walks "Work", then "Work/2019", making what is missing and returning the last.
    // If "Work" is listed later, it finds the same item and only gets its counts.
    auto itemFor = [&](const QString& path) {
        QTreeWidgetItem* parent = nullptr;
        QString sofar;
        for (const QString& level : path.split(QLatin1Char('/'))) {
            sofar = sofar.isEmpty() ? level : sofar + QLatin1Char('/') + level;
            // A reference into the map: a new path starts as a null pointer, and the assignment
            // below stores the item for later lookups.
            auto& item = items[sofar];
            if (!item) {
                item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
                item->setText(0, level);
                item->setToolTip(0, sofar);
            }
            parent = item;
        }
        return parent;
    };
    for (const MailboxTally& t : summary.mailboxes) {
        QTreeWidgetItem* item = itemFor(QString::fromStdString(t.mailbox));
        const QStringList counts = mailboxCounts(t);
        // Column 0 holds the name, so count 0 goes to column 1.
        for (int i = 0; i < counts.size(); ++i) {
            item->setText(i + 1, counts[i]);
            item->setTextAlignment(i + 1, Qt::AlignRight | Qt::AlignVCenter);
        }
    }
    tree->expandAll();
    // A count no folder has is no column: the others keep their room. The
    // messages imported always show.
    for (int column = 2; column < tree->columnCount(); ++column) {
        // Column 3 is kept when some folder's counts[2] is not "0". The comparison is on text, so
        // mailboxCounts has to write zero exactly so. Setting both states also brings back a
        // column an earlier summary had hidden.
        bool any = false;
        for (const MailboxTally& t : summary.mailboxes) any = any || mailboxCounts(t)[column - 1] != QStringLiteral("0");
        tree->setColumnHidden(column, !any);
    }
}

void growForResults(QWidget* window)
{
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    // expandedTo takes the larger of each side: 700 by 700 becomes 900 by 700.
    QSize want = window->size().expandedTo(kResultsSize);
    if (screen) {
        // resize sets the inside of the window, so title bar and borders come off the free area:
        // 1024 by 600 free with a 2 by 30 frame leaves 1022 by 570, and 900 by 640 is cut to 900
        // by 570.
        const QSize frame = window->frameGeometry().size() - window->geometry().size();
        const QSize room = screen->availableGeometry().size() - frame;
        want = want.boundedTo(room);
    }
    window->resize(want);
}

} // namespace yantu::app
