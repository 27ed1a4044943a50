/*
 * Holds the modal question in a nested event loop: ask() blocks in exec() while the window's
 * events keep running, so a second ask() or a dismiss() can arrive before the first returns. Both
 * reach the box, which lives on ask()'s stack, through m_open.
 */
#include "app/stopquestion.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/importcontrol.h"

namespace yantu::app {

StopQuestion::StopQuestion(QWidget* window, std::shared_ptr<ImportControl> control)
    : QObject(window), m_window(window), m_control(std::move(control))
{
}

bool StopQuestion::ask(Then then)
{
    // False also covers a run that is already over, so a caller cannot tell that case from
    // "Continuer".
    if (!m_control->importationRunning) return false;
    if (m_open) {
        m_open->raise();
        m_open->activateWindow();
        return false;
    }
    const bool quit = then == Then::Quit;
    QMessageBox box(QMessageBox::Question, QStringLiteral("yantu-import"),
                    quit ? QString::fromUtf8("Une importation est en cours. L'arrêter et quitter ?")
                         : QString::fromUtf8("Arrêter l'importation en cours ?"),
                    QMessageBox::NoButton, m_window);
    box.setObjectName(quit ? "closeQuestion" : "stopQuestion");
    box.setInformativeText(QString::fromUtf8("Les messages déjà importés restent sur le serveur. Relancer "
                                             "l'importation reprendra là où elle s'est arrêtée."));
    QPushButton* stop = box.addButton(quit ? QString::fromUtf8("Arrêter et quitter")
                                           : QString::fromUtf8("Arrêter l'importation"),
                                      QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(QStringLiteral("Continuer"), QMessageBox::RejectRole);
    stop->setObjectName(quit ? "closeStop" : "stopYes");
    keep->setObjectName(quit ? "closeContinue" : "stopNo");
    // Enter and Escape both land on "Continuer", so a stray key does not stop the run.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    m_open = &box;
    box.exec();
    m_open = nullptr;
    // The run may have ended while the box was open, so the flag is read again after the click.
    return box.clickedButton() == stop && m_control->importationRunning;
}

void StopQuestion::dismiss()
{
    // Ends the exec() in ask(), which then returns false because the stop button was not clicked.
    if (m_open) m_open->reject();
}

} // namespace yantu::app
