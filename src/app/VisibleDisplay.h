#pragma once

namespace korvelin {

// Whether a box shown now could be seen and answered: a widget application on a real
// screen. Not so without a QApplication, nor on the offscreen and minimal platforms, where a
// modal box would wait for a click that never comes.
bool hasVisibleDisplay();

} // namespace korvelin
