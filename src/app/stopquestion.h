#pragma once
// The one question before a run is stopped: asked by "Annuler", Escape and
// closing the window alike, one at a time, and closed by itself when the run
// ends meanwhile (there is nothing left to stop).
#include <memory>

#include <QObject>
#include <QPointer>

class QMessageBox;
class QWidget;

namespace yantu::app {

struct ImportControl;

class StopQuestion final : public QObject {
public:
    StopQuestion(QWidget* window, std::shared_ptr<ImportControl> control);

    enum class Then {
        Stop, // "Arrêter l'importation en cours ?" (objects "stopQuestion", "stopYes", "stopNo")
        Quit, // "... L'arrêter et quitter ?" ("closeQuestion", "closeStop", "closeContinue")
    };
    // Asks and waits for the answer; true when the person chose to stop and
    // the run still goes. A question already open is brought forward instead.
    bool ask(Then then);

    // The run has ended: an open question is closed, as if answered "Continuer".
    void dismiss();

private:
    QWidget* m_window;
    std::shared_ptr<ImportControl> m_control;
    QPointer<QMessageBox> m_open;
};

} // namespace yantu::app
