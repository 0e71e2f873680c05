#include "app/QuitRoad.h"

#include <QCoreApplication>

namespace korvelin {

void QuitRoad::addStep(Step step) {
    m_steps.push_back(std::move(step));
}

void QuitRoad::end(int exitCode) {
    if (m_ended)
        return;
    m_ended = true;
    m_exitCode = exitCode;
    for (const Step& step : m_steps)
        step();
    // Leaves nested loops too (a dialog's): the main loop returns with the code.
    QCoreApplication::exit(exitCode);
}

} // namespace korvelin
